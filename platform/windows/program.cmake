# The program as Windows shows it: a version record, a manifest and the icon, compiled into
# the executable from brevio.rc; the launcher the Start menu starts; and what `cmake --install`
# stages for the installer (scripts/windows): the program, the DLLs and plugins it loads and
# the licences, nothing else.
set(BREVIO_PRODUCT_VERSION 1.0.0.0)
string(REPLACE "." "," BREVIO_FILE_VERSION_COMMAS "${PROJECT_VERSION}")
string(REPLACE "." "," BREVIO_PRODUCT_VERSION_COMMAS "${BREVIO_PRODUCT_VERSION}")
configure_file(platform/windows/brevio.rc.in brevio.rc @ONLY)
configure_file(platform/windows/brevio.manifest brevio.manifest COPYONLY)
configure_file(resources/brevio.ico brevio.ico COPYONLY)
target_sources(brevio PRIVATE ${PROJECT_BINARY_DIR}/brevio.rc)
# windres reads the icon and the manifest, which no scan of brevio.rc tells the build about.
set_source_files_properties(${PROJECT_BINARY_DIR}/brevio.rc PROPERTIES OBJECT_DEPENDS
    "${PROJECT_BINARY_DIR}/brevio.ico;${PROJECT_BINARY_DIR}/brevio.manifest")

# The Start menu's and autostart's shortcut start this: the twin of brevio-launch on Linux.
add_executable(brevio-launch WIN32 platform/windows/launcher.cpp)
target_link_options(brevio-launch PRIVATE -municode)
target_link_libraries(brevio-launch PRIVATE brevio_warnings shell32 ole32)
target_sources(brevio-launch PRIVATE ${PROJECT_BINARY_DIR}/brevio.rc)

install(TARGETS brevio brevio-launch RUNTIME DESTINATION .)
install(IMPORTED_RUNTIME_ARTIFACTS Qt6::Core Qt6::Gui Qt6::Widgets CURL::libcurl DESTINATION .)
install(IMPORTED_RUNTIME_ARTIFACTS Qt6::QWindowsIntegrationPlugin DESTINATION platforms)
install(IMPORTED_RUNTIME_ARTIFACTS Qt6::QWindowsVistaStylePlugin DESTINATION styles)
# The compiler's own runtime, which the program, Qt and libcurl load.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        find_file(path ${dll} PATHS /usr/${BREVIO_MINGW_TRIPLE}/lib NO_CACHE REQUIRED)
    endif()
    install(FILES ${path} DESTINATION .)
    unset(path)
endforeach()
install(FILES LICENSE DESTINATION licences RENAME Brevio-MIT.txt)
install(FILES platform/windows/QT-NOTICE.txt DESTINATION licences)
if(DEFINED BREVIO_TOOLCHAIN_LICENCES)
    install(DIRECTORY ${BREVIO_TOOLCHAIN_LICENCES}/ DESTINATION licences)
endif()
