# Windows: the single-instance pipe, sockets, the locale's time settings and the check of HTTPS
# servers' certificates are Windows' own; for the rest Qt does on Windows what the Linux glue
# adds (clicks on release, the frame, the session's end), or the thing does not exist there
# (StatusNotifierItem trays, the restart in place, Wayland's notifications): the do-nothing side
# in platform/none/.
target_sources(brevio_core PRIVATE
    platform/none/curlapi.cpp
    platform/windows/socketpeer.cpp
    platform/windows/localetime.cpp
    platform/windows/peertrust.cpp
)
# libcurl is linked, as it comes beside the program.
target_link_libraries(brevio_core PUBLIC CURL::libcurl)
target_link_libraries(brevio_core PRIVATE ws2_32 crypt32 secur32)
if(TARGET brevio_ui)
    target_sources(brevio_ui PRIVATE
        platform/windows/instanceguard.cpp
        platform/none/trayclicks.cpp
        platform/none/windowframes.cpp
        platform/none/desktopnotifications.cpp
        platform/none/endingsignals.cpp
        platform/none/handoverchannel.cpp
        platform/none/latetray.cpp
        platform/windows/trayimages.cpp
        platform/none/memory.cpp
    )
    target_link_libraries(brevio_ui PRIVATE advapi32)
endif()
if(TARGET brevio)
    include(platform/windows/program.cmake)
endif()
