# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# Qt 6 needs for std::thread and friends). Used for the toolchain (Qt, libcurl, zlib) and for
# Brevio itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BREVIO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BREVIO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BREVIO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BREVIO_MINGW_TRIPLE}-windres)
# The toolchain's own prefixes (Qt, libcurl, zlib) may come on the command line; the system's
# MinGW folder is added to them.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${BREVIO_MINGW_TRIPLE})
# Programs (moc, rcc, php) come from the build machine; libraries and headers only from the
# target's folders and the prefixes given on the command line.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
