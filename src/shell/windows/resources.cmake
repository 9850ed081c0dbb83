# The Windows executable's resources (version record, manifest, icon group 32512) and link
# options (GUI subsystem, 1 MiB main-thread stack) for the shell executable `target`, and the
# WebView2 loader copied beside it.
function(norvanta_shell_resources target)
    enable_language(RC)
    set(NORVANTA_ICON_FILE ${CMAKE_SOURCE_DIR}/src/config/icons/icon.ico)
    set(NORVANTA_MANIFEST_FILE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/norvanta-labels-agent.manifest)
    string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" version "${NORVANTA_APP_VERSION}")
    if(NOT version)
        message(FATAL_ERROR "NORVANTA_APP_VERSION '${NORVANTA_APP_VERSION}' is not major.minor.patch")
    endif()
    set(NORVANTA_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
    # One file per target: a build folder may hold several shells of different versions.
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/norvanta-labels-agent.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    set_source_files_properties(${rc} PROPERTIES
        OBJECT_DEPENDS "${NORVANTA_ICON_FILE};${NORVANTA_MANIFEST_FILE}")
    # A GUI program: no console window; the main thread keeps a 1 MiB stack reserve.
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
    target_link_options(${target} PRIVATE -Wl,--stack,1048576)
    if(NORVANTA_WEBVIEW2_LOADER)
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E copy_if_different ${NORVANTA_WEBVIEW2_LOADER}
                    $<TARGET_FILE_DIR:${target}>/WebView2Loader.dll)
        install(FILES ${NORVANTA_WEBVIEW2_LOADER} DESTINATION ${NORVANTA_INSTALL_APP_DIR})
    endif()
endfunction()
