# The build's one platform choice. Everything below asks these variables and targets, never the
# platform itself:
#   NORVANTA_OS_SUFFIX    suffix of the src/os implementation files (posix or win)
#   NORVANTA_WITH_DESKTOP whether the window, webview and tray layers are built
#   nlohmann_json::nlohmann_json, norvanta::httplib, norvanta::printing
#                         the libraries both platforms use, each from its platform's source
if(WIN32)
    set(NORVANTA_OS_SUFFIX win)
    # The window layer needs its Windows backend first; until then the Windows build holds
    # everything below the window: the OS layer, agent supervision, the commands and the
    # reference agent, with their tests.
    set(NORVANTA_WITH_DESKTOP OFF)
    # Windows 10 API level, wide-character API throughout.
    add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                            WIN32_LEAN_AND_MEAN)
    if(NOT NORVANTA_WIN_SYSROOT)
        message(FATAL_ERROR "NORVANTA_WIN_SYSROOT is not set: build with `make windows`")
    endif()
    list(APPEND CMAKE_PREFIX_PATH ${NORVANTA_WIN_SYSROOT})

    # Header-only, from a folder that holds nlohmann/ alone.
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
    set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES ${NORVANTA_WIN_SYSROOT}/json/include)

    # The full single header, on Winsock.
    add_library(norvanta_httplib INTERFACE)
    target_include_directories(norvanta_httplib SYSTEM INTERFACE ${NORVANTA_WIN_SYSROOT}/include)
    target_link_libraries(norvanta_httplib INTERFACE ws2_32 crypt32)
    add_library(norvanta::httplib ALIAS norvanta_httplib)

    # The reference agent's printers: the print spooler.
    add_library(norvanta_printing INTERFACE)
    target_link_libraries(norvanta_printing INTERFACE winspool)
    add_library(norvanta::printing ALIAS norvanta_printing)
else()
    set(NORVANTA_OS_SUFFIX posix)
    set(NORVANTA_WITH_DESKTOP ON)
    find_package(PkgConfig REQUIRED)
    find_package(nlohmann_json 3 REQUIRED)
    pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
    add_library(norvanta::httplib ALIAS PkgConfig::CPP_HTTPLIB)
    # The reference agent's printers: the CUPS server.
    find_package(Cups REQUIRED GLOBAL)
    add_library(norvanta::printing ALIAS Cups::Cups)
endif()
