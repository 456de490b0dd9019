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

# What a distribution expects beside the program: the copyright file and the
# changelog in the package's documentation folder, the manual page, and the
# AppStream entry through which software centres list the application.
set(HALVI_PACKAGE_MAINTAINER "Halvi <desktop@${HALVI_VENDOR_DOMAIN}>")
set(package_files ${CMAKE_BINARY_DIR}/generated/package)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/halvi-desktop)
configure_file(bundle/copyright.in ${package_files}/copyright @ONLY)
configure_file(bundle/changelog.in ${package_files}/changelog @ONLY)
configure_file(bundle/halvi-desktop.1.in ${package_files}/halvi-desktop.1 @ONLY)
configure_file(bundle/metainfo.xml.in ${package_files}/${HALVI_BUNDLE_IDENTIFIER}.metainfo.xml @ONLY)
# Compressed without a name or time stamp, so that equal sources give equal files.
find_program(GZIP_TOOL gzip REQUIRED)
foreach(file changelog halvi-desktop.1)
  execute_process(COMMAND ${GZIP_TOOL} -9 -n -c ${package_files}/${file} OUTPUT_FILE ${package_files}/${file}.gz
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${package_files}/copyright ${package_files}/changelog.gz DESTINATION ${doc_dir})
install(FILES ${package_files}/halvi-desktop.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${package_files}/${HALVI_BUNDLE_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvi-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Halvi)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop companion of the Halvi point-of-sale web app")
# Lines of at most 80 characters, as Debian's tools show them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
Halvi desktop opens the hosted Halvi point-of-sale (POS) web application in
a window of its own and gives it what a browser cannot: raw ESC/POS receipt
printing to network printers (TCP port 9100) and to CUPS queues, with a scan
of the local network for printers; a standing MQTT connection that receives
orders and shows them as notifications and popups; a tray icon that keeps it
running, and printing, with its window closed; and a start at login.]])
set(CPACK_PACKAGE_HOMEPAGE_URL ${HALVI_HOMEPAGE_URL})
# Installed straight under /usr (through DESTDIR), so that the desktop entry
# names /usr/bin/halvi-desktop rather than the packaging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${HALVI_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# System printers are reached through the CUPS commands lp and lpstat.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS cups-client)
include(CPack)
