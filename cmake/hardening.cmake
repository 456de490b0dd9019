# The hardening Debian builds its packages with (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all): the program reads what the POS, the
# order server and the network send it. The sanitizer and fuzzing builds
# bring their own instrumentation and are left as they are.
option(HALVI_HARDEN "Build with Debian's hardening flags (not with HALVI_SANITIZE or HALVI_FUZZ)" ON)
set(HALVI_HARDENED OFF)
if(NOT HALVI_HARDEN OR HALVI_SANITIZE OR HALVI_FUZZ)
  return()
endif()
set(HALVI_HARDENED ON)

include(CheckCXXCompilerFlag)
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
  string(MAKE_C_IDENTIFIER "halvi_has${flag}" has_flag)
  check_cxx_compiler_flag(${flag} ${has_flag})
  if(${has_flag})
    add_compile_options(${flag})
  endif()
endforeach()
# The fortified libc functions need the optimiser; a build without it would
# only warn.
add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
add_link_options(-Wl,-z,relro -Wl,-z,now)
# Debian's compilers already build position-independent executables; others
# are told to.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
