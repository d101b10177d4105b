# Linux: X11 (xcb) for the window manager's frames and XEmbed tray clicks, D-Bus for the
# desktop's notifications and StatusNotifierItem trays, POSIX for the ending signals, the
# single-instance socket, the restart in place, sockets and the allocator. OpenSSL checks HTTPS
# servers' certificates itself. libcurl is loaded on the first request, not linked: the
# dynamic loader would otherwise map it and its libraries before main().
target_sources(brevio_core PRIVATE
    platform/linux/curlapi.cpp
    platform/linux/socketpeer.cpp
    platform/linux/localetime.cpp
    platform/none/peertrust.cpp
)
target_link_libraries(brevio_core PRIVATE ${CMAKE_DL_LIBS})
if(TARGET brevio_ui)
    find_package(Qt6 REQUIRED COMPONENTS DBus)
    find_package(X11 REQUIRED)
    target_sources(brevio_ui PRIVATE
        platform/linux/trayclicks.cpp
        platform/linux/windowframes.cpp
        platform/linux/desktopnotifier.cpp platform/linux/desktopnotifier.h
        platform/linux/endingsignals.cpp
        platform/linux/instanceguard.cpp
        platform/linux/handoverchannel.cpp
        platform/linux/latetray.cpp
        platform/none/trayimages.cpp
        platform/linux/memory.cpp
    )
    target_link_libraries(brevio_ui PRIVATE Qt6::DBus X11::xcb)
endif()
if(TARGET brevio)
    include(platform/linux/install.cmake)
endif()
