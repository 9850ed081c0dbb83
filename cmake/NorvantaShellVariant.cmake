# norvanta_shell_variant(<target> <output folder>): the real shell built once more, as
# norvanta-labels-agent in <output folder>, with its own copy of the two generated settings
# sources, made from the settings variables as the caller has them (NORVANTA_APP_VERSION,
# NORVANTA_BUNDLE_TYPE, NORVANTA_UPDATER_*, NORVANTA_CONFIG_DEV_SERVER_URL). Call it from a
# function that sets those, so that they hold for this copy only.
#
# It links the program's own libraries; object files given to the linker define the settings'
# symbols first, so the archive members with the build's own settings are never pulled in.
function(norvanta_shell_variant target output_dir)
    set(gen ${CMAKE_CURRENT_BINARY_DIR}/settings-${target})
    configure_file(${CMAKE_SOURCE_DIR}/src/updater/build_settings.cpp.in
                   ${gen}/updater_settings.cpp @ONLY)
    configure_file(${CMAKE_SOURCE_DIR}/src/config/build_settings.cpp.in
                   ${gen}/config_settings.cpp @ONLY)
    add_executable(${target} ${CMAKE_SOURCE_DIR}/src/shell/main.cpp ${gen}/updater_settings.cpp
                             ${gen}/config_settings.cpp)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PRIVATE norvanta::shell norvanta::updater)
    if(COMMAND norvanta_shell_resources)
        norvanta_shell_resources(${target})
    endif()
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME norvanta-labels-agent
        RUNTIME_OUTPUT_DIRECTORY ${output_dir})
    if(TARGET norvanta_ui)
        add_dependencies(${target} norvanta_ui)
    endif()
endfunction()
