# The Windows build's test suites run under Wine: ctest starts each through wine-run (made here
# from wine-run.in), which knows the toolchain's DLLs and plugins.
get_target_property(qt_core_dll Qt6::Core IMPORTED_LOCATION_RELEASE)
get_target_property(curl_dll CURL::libcurl IMPORTED_LOCATION_RELEASE)
get_target_property(windows_plugin Qt6::QWindowsIntegrationPlugin IMPORTED_LOCATION_RELEASE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE runtime_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(pthread_dll libwinpthread-1.dll PATHS /usr/${BREVIO_MINGW_TRIPLE}/lib NO_CACHE REQUIRED)
get_filename_component(BREVIO_WINE_PTHREAD "${pthread_dll}" DIRECTORY)
get_filename_component(BREVIO_WINE_QT_BIN "${qt_core_dll}" DIRECTORY)
get_filename_component(BREVIO_WINE_CURL_BIN "${curl_dll}" DIRECTORY)
get_filename_component(BREVIO_WINE_RUNTIME "${runtime_dll}" DIRECTORY)
get_filename_component(windows_plugins "${windows_plugin}" DIRECTORY)
get_filename_component(BREVIO_WINE_QT_PLUGINS "${windows_plugins}" DIRECTORY)
set(BREVIO_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine)
configure_file(${PROJECT_SOURCE_DIR}/platform/windows/wine-run.in ${PROJECT_BINARY_DIR}/wine-run
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)
