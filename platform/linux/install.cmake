# What the Debian package and `cmake --install` put where on Linux.
include(GNUInstallDirs)
set(BREVIO_APP_ID io.github.brevio.Brevio)
install(TARGETS brevio RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The launcher runs the program in the user's settings folder, and the desktop entry (so the
# menu and autostart) starts the launcher. Both name installed paths, so the prefix is the one
# given when configuring.
set(BREVIO_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/brevio)
set(BREVIO_LAUNCHER ${CMAKE_INSTALL_FULL_LIBEXECDIR}/brevio/brevio-launch)
configure_file(platform/linux/brevio-launch.in brevio-launch @ONLY)
configure_file(resources/${BREVIO_APP_ID}.desktop ${BREVIO_APP_ID}.desktop @ONLY)
install(PROGRAMS ${PROJECT_BINARY_DIR}/brevio-launch
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/brevio)
install(FILES ${PROJECT_BINARY_DIR}/${BREVIO_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES resources/${BREVIO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# Every size scripts/make-icons renders from resources/brevio.svg, and the SVG itself.
foreach(size 16 22 24 32 48 64 128)
    install(FILES resources/brevio${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${BREVIO_APP_ID}.png)
endforeach()
install(FILES resources/brevio.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${BREVIO_APP_ID}.svg)
install(FILES docs/brevio.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# For users who host a board: the whole server folder, whatever it holds, but never the board
# data and log that scripts/board and scripts/run leave in it.
install(DIRECTORY board/ DESTINATION ${CMAKE_INSTALL_DATADIR}/brevio/board USE_SOURCE_PERMISSIONS
        PATTERN data EXCLUDE PATTERN server.log EXCLUDE)
