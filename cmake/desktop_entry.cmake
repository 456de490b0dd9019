# Writes the desktop entry while installing, when the prefix, and with it the
# program that Exec names, is known. Given: ENTRY_TEMPLATE, ENTRY_FILE (its
# path under the prefix), BINDIR and HALVI_BUNDLE_IDENTIFIER.
set(HALVI_EXEC "${CMAKE_INSTALL_PREFIX}/${BINDIR}/halvi-desktop")
if(NOT HALVI_EXEC MATCHES "^[A-Za-z0-9/._+-]+$")
  # One quoted argument: ", `, $ and \ escaped by a backslash, then every
  # backslash doubled for the entry's own string escapes.
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" HALVI_EXEC "${HALVI_EXEC}")
  string(REPLACE "\\" "\\\\" HALVI_EXEC "\"${HALVI_EXEC}\"")
endif()
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${ENTRY_FILE}")
message(STATUS "Installing: ${target}")
configure_file("${ENTRY_TEMPLATE}" "${target}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
