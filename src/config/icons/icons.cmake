# The application icon: icons/icon.ico becomes, at build time, the 256x256 RGBA image compiled
# into the program (app_icon_rgba() of config/icon.h) and the PNG installed into the hicolor
# icon theme. Included by src/config/CMakeLists.txt after the norvanta_config target exists. The
# icon embedder is a build-host tool (cmake/Platform.cmake).

set(NORVANTA_ICON_SOURCE ${CMAKE_CURRENT_LIST_DIR}/icon.ico)
set(NORVANTA_ICON_SIZE 256)
set(NORVANTA_ICON_CPP ${CMAKE_CURRENT_BINARY_DIR}/app_icon_rgba.cpp)
set(NORVANTA_ICON_PNG ${CMAKE_CURRENT_BINARY_DIR}/it.norvanta.labels.agent.png)

# The tool runs during the build; a sanitizer build must not fail on leaks inside the image
# loaders it does not own.
add_custom_command(
    OUTPUT ${NORVANTA_ICON_CPP} ${NORVANTA_ICON_PNG}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:norvanta_icon_embed> ${NORVANTA_ICON_SOURCE} ${NORVANTA_ICON_SIZE}
            ${NORVANTA_ICON_CPP} ${NORVANTA_ICON_PNG}
    DEPENDS ${NORVANTA_HOST_TOOL_DEPENDS} ${NORVANTA_ICON_SOURCE}
    COMMENT "Making the application icon from icon.ico"
    VERBATIM)

target_sources(norvanta_config PRIVATE ${NORVANTA_ICON_CPP})

install(FILES ${NORVANTA_ICON_PNG}
        DESTINATION share/icons/hicolor/${NORVANTA_ICON_SIZE}x${NORVANTA_ICON_SIZE}/apps)
