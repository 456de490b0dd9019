# Installing the program as a desktop application (`cmake --install`) and the
# Debian package of it (`cpack -G DEB`, installing under /usr).
include(GNUInstallDirs)
# Installing and packaging take what is built and build nothing themselves
# (the tests package the tree they run from).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS halvi-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The desktop entry is named, and its icon and window class are, by the
# application id that the program registers and sets as its window class.
install(CODE "
  set(ENTRY_TEMPLATE \"${CMAKE_SOURCE_DIR}/bundle/desktop-entry.in\")
  set(ENTRY_FILE \"${CMAKE_INSTALL_DATADIR}/applications/${HALVI_BUNDLE_IDENTIFIER}.desktop\")
  set(BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(HALVI_BUNDLE_IDENTIFIER \"${HALVI_BUNDLE_IDENTIFIER}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/desktop_entry.cmake\")
")

foreach(icon "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
  string(REPLACE "=" ";" icon ${icon})
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES bundle/icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME ${HALVI_BUNDLE_IDENTIFIER}.png)
endforeach()
install(FILES ui/mark.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${HALVI_BUNDLE_IDENTIFIER}.svg)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvi-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Halvi)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Halvi desktop app")
set(CPACK_PACKAGE_DESCRIPTION "Desktop companion of the Halvi point-of-sale web application: receipt printing, order connection, notifications and a tray icon.")
# Installed straight under /usr (through DESTDIR), so that the desktop entry
# names /usr/bin/halvi-desktop rather than the packaging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Halvi <desktop@${HALVI_VENDOR_DOMAIN}>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# System printers are reached through the CUPS commands lp and lpstat.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS cups-client)
include(CPack)
