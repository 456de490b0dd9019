# The core: every piece of the program's own logic, in layers. Each folder of
# src/ below is one static library that sees only its own headers and those of
# the layers it names, so a file that includes upward does not compile; GTK
# and WebKit are on none of their paths. tools/check_layers.py reads the
# halvi_layer() lines below to check the same from the sources.
#
#   base     result, json, text, URLs, clocks, locks, logs, processes, HTTP,
#            request readers, the async runtime, the trust rule, the
#            companion state (today's counters, last results)
#   reports  error reports: the client, crash reports, scrubbing
#   print    print jobs, dispatch and transports, printers, scan, records
#   orders   the order connection and its messages
#   app      state, settings, commands, bridge, windows, start-up, the seam

function(halvi_layer name)
  cmake_parse_arguments(LAYER "" "" "DEPENDS;PRIVATE_LIBS;SOURCES" ${ARGN})
  file(GLOB layer_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(halvi_${name} STATIC ${layer_sources} ${LAYER_SOURCES})
  target_include_directories(halvi_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src/${name})
  # Each header of the layer refuses to compile without this, which only the
  # layer and those that link it see: a lower layer that reaches one by a
  # path (#include "../app/shell.hpp") stops at an #error.
  string(TOUPPER ${name} layer_macro)
  target_compile_definitions(halvi_${name} PUBLIC HALVI_LAYER_${layer_macro})
  set(layer_deps "")
  foreach(dep ${LAYER_DEPENDS})
    list(APPEND layer_deps halvi_${dep})
  endforeach()
  target_link_libraries(halvi_${name} PUBLIC ${layer_deps} PRIVATE halvi_warnings ${LAYER_PRIVATE_LIBS})
  set_property(GLOBAL APPEND PROPERTY HALVI_CORE_LAYERS halvi_${name})
endfunction()

halvi_layer(base PRIVATE_LIBS CURL::libcurl OpenSSL::Crypto PkgConfig::ICU)
target_include_directories(halvi_base PUBLIC ${CMAKE_BINARY_DIR}/generated ${ASIO_INCLUDE_DIR})
target_link_libraries(halvi_base PUBLIC nlohmann_json::nlohmann_json spdlog::spdlog Threads::Threads)
# Asio decides between aligned_alloc and operator new from a libstdc++ macro
# that is only defined once a standard header has been read, so a file that
# includes Asio first would free with the other allocator. Decide once for all.
target_compile_definitions(halvi_base PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1
  SPDLOG_FMT_EXTERNAL JSON_USE_IMPLICIT_CONVERSIONS=0)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio looks for co_await support under clang only through libc++'s
  # <experimental/coroutine>; with libstdc++ it must be told.
  target_compile_definitions(halvi_base PUBLIC ASIO_HAS_CO_AWAIT=1)
endif()

halvi_layer(reports DEPENDS base)
halvi_layer(print DEPENDS base reports)
halvi_layer(orders DEPENDS base reports print PRIVATE_LIBS PkgConfig::MOSQUITTO)
halvi_layer(app DEPENDS base reports print orders PRIVATE_LIBS PkgConfig::GLIB PkgConfig::BROTLIDEC
  SOURCES ${embedded_cpp} ${bridge_script_cpp} ${window_icon_cpp})

# Everything above, for the shell, the tests, the benchmarks and the fuzzers.
add_library(halvi_core INTERFACE)
target_link_libraries(halvi_core INTERFACE halvi_app)
