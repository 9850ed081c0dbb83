# The one platform choice of the build. Everything that differs between platforms is picked here
# from these variables and targets, and nowhere else:
#   NORVANTA_OS_SUFFIX          the suffix of src/os's implementation files (posix, win)
#   NORVANTA_WITH_DESKTOP       whether the window layers (framework, updater, config, shell, page)
#                               are built
#   NORVANTA_FRAMEWORK_BACKEND  the folder under src/framework holding the toolkit backend
#   NORVANTA_UPDATER_TARGET     the release manifest's {{target}} (linux, windows)
#   NORVANTA_UPDATER_ARCH       the release manifest's {{arch}} (x86_64, aarch64)
#   NORVANTA_BUNDLE_TYPE        the installer kind this build is delivered with (cache)
#   NORVANTA_SHELL_RESOURCES    the folder under src/shell with the executable's resources (none)
#   NORVANTA_PLATFORM_DIRS      folders only this platform builds (benchmarks, fuzzers, packages)
#   NORVANTA_PLATFORM_TEST_DIRS test folders only this platform builds
#   NORVANTA_PAGE_SCHEME, NORVANTA_PAGE_HOST  the page's origin, which the web view serves itself
#   and which NORVANTA_UPDATER_INSTALL_MODE values the platform's installers know
#   nlohmann_json::nlohmann_json, norvanta::httplib, norvanta::printing, norvanta::sodium,
#   norvanta::brotlidec, norvanta::zip, norvanta::curl
#                               the libraries both platforms use, each from its platform's source
# Build-time tools (the asset and icon embedders) always run on the build host; see
# norvanta_host_tools() below.

if(WIN32)
    set(NORVANTA_OS_SUFFIX win)
    set(NORVANTA_WITH_DESKTOP ON)
    set(NORVANTA_FRAMEWORK_BACKEND win32)
    set(NORVANTA_SHELL_RESOURCES windows)
    # The setup program is made by packaging/windows/make-windows-installer.sh and fuzzers run
    # on the build host's own build; the agent benchmark runs under Wine beside the host's.
    set(NORVANTA_PLATFORM_DIRS bench)
    # The checks of the executables themselves (imports, resources, the shell's start without
    # a web engine) and the update from one setup to the next.
    set(NORVANTA_PLATFORM_TEST_DIRS windows windows_update)
    # WebView2 serves the page from an http origin it intercepts; custom schemes are not secure
    # contexts there.
    set(NORVANTA_PAGE_SCHEME http)
    set(NORVANTA_PAGE_HOST norvanta.localhost)
    set(NORVANTA_UPDATER_TARGET windows)
    # The per-user setup (NSIS) by default; a build for the per-machine package (MSI) updates
    # itself with MSI packages only.
    set(norvanta_bundle_types nsis msi)
    set(norvanta_install_modes passive basicUi quiet)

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

    # Static archives from the sysroot, used without their DLL import declarations. libzip was
    # built against zlib's static archive, named here too: the import library beside it would
    # make zlib1.dll a dependency. libzip draws its random numbers from advapi32.
    foreach(archive libsodium.a libzip.a libcurl.a libbrotlidec.a libbrotlicommon.a)
        if(NOT EXISTS ${NORVANTA_WIN_SYSROOT}/lib/${archive})
            message(FATAL_ERROR "${archive} is missing from ${NORVANTA_WIN_SYSROOT}")
        endif()
    endforeach()
    add_library(norvanta::sodium STATIC IMPORTED)
    set_target_properties(norvanta::sodium PROPERTIES
        IMPORTED_LOCATION ${NORVANTA_WIN_SYSROOT}/lib/libsodium.a
        INTERFACE_INCLUDE_DIRECTORIES ${NORVANTA_WIN_SYSROOT}/include
        INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
    add_library(norvanta::zip STATIC IMPORTED)
    set_target_properties(norvanta::zip PROPERTIES
        IMPORTED_LOCATION ${NORVANTA_WIN_SYSROOT}/lib/libzip.a
        INTERFACE_INCLUDE_DIRECTORIES ${NORVANTA_WIN_SYSROOT}/include
        INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC
        INTERFACE_LINK_LIBRARIES "/usr/${NORVANTA_MINGW_TRIPLE}/lib/libz.a;advapi32")
    # libcurl without TLS, for the loopback alone. Winsock, and the system's random numbers and
    # hashes (bcrypt, advapi32, crypt32) for its authentication code.
    add_library(norvanta::curl STATIC IMPORTED)
    set_target_properties(norvanta::curl PROPERTIES
        IMPORTED_LOCATION ${NORVANTA_WIN_SYSROOT}/lib/libcurl.a
        INTERFACE_INCLUDE_DIRECTORIES ${NORVANTA_WIN_SYSROOT}/include
        INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
        INTERFACE_LINK_LIBRARIES
            "/usr/${NORVANTA_MINGW_TRIPLE}/lib/libz.a;ws2_32;bcrypt;advapi32;crypt32")
    # The Brotli decoder alone: the page is compressed on the build host.
    add_library(norvanta::brotlidec STATIC IMPORTED)
    set_target_properties(norvanta::brotlidec PROPERTIES
        IMPORTED_LOCATION ${NORVANTA_WIN_SYSROOT}/lib/libbrotlidec.a
        INTERFACE_INCLUDE_DIRECTORIES ${NORVANTA_WIN_SYSROOT}/include
        INTERFACE_LINK_LIBRARIES ${NORVANTA_WIN_SYSROOT}/lib/libbrotlicommon.a)
else()
    set(NORVANTA_OS_SUFFIX posix)
    set(NORVANTA_WITH_DESKTOP ON)
    set(NORVANTA_FRAMEWORK_BACKEND gtk)
    set(NORVANTA_SHELL_RESOURCES "")
    set(NORVANTA_PLATFORM_DIRS bench fuzz packaging)
    # The real desktop (Xvfb, D-Bus, WebDriver), the update path end to end, and the Windows
    # setup built with NSIS and run under Wine from here.
    set(NORVANTA_PLATFORM_TEST_DIRS desktop update_e2e windows_installer)
    set(NORVANTA_PAGE_SCHEME norvanta)
    set(NORVANTA_PAGE_HOST localhost)
    set(NORVANTA_UPDATER_TARGET linux)
    set(norvanta_bundle_types run deb)
    # The Linux installers know one way to run: showing progress and asking nothing.
    set(norvanta_install_modes passive)

    find_package(PkgConfig REQUIRED)
    find_package(nlohmann_json 3 REQUIRED)
    pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
    add_library(norvanta::httplib ALIAS PkgConfig::CPP_HTTPLIB)
    # The reference agent's printers: the CUPS server.
    find_package(Cups REQUIRED GLOBAL)
    add_library(norvanta::printing ALIAS Cups::Cups)

    pkg_check_modules(NORVANTA_SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
    add_library(norvanta::sodium ALIAS PkgConfig::NORVANTA_SODIUM)
    pkg_check_modules(NORVANTA_ZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
    add_library(norvanta::zip ALIAS PkgConfig::NORVANTA_ZIP)
    pkg_check_modules(NORVANTA_BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)
    add_library(norvanta::brotlidec ALIAS PkgConfig::NORVANTA_BROTLIDEC)
    pkg_check_modules(NORVANTA_CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
    add_library(norvanta::curl ALIAS PkgConfig::NORVANTA_CURL)
endif()

string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" norvanta_processor)
if(norvanta_processor MATCHES "^(x86_64|amd64)$")
    set(NORVANTA_UPDATER_ARCH x86_64)
elseif(norvanta_processor MATCHES "^(aarch64|arm64)$")
    set(NORVANTA_UPDATER_ARCH aarch64)
else()
    message(FATAL_ERROR "no release architecture for processor '${CMAKE_SYSTEM_PROCESSOR}'")
endif()

list(GET norvanta_bundle_types 0 norvanta_default_bundle_type)
set(NORVANTA_BUNDLE_TYPE "${norvanta_default_bundle_type}" CACHE STRING
    "Installer kind this build is delivered with (${norvanta_bundle_types})")
if(NOT NORVANTA_BUNDLE_TYPE IN_LIST norvanta_bundle_types)
    message(FATAL_ERROR
            "NORVANTA_BUNDLE_TYPE must be one of ${norvanta_bundle_types}, not '${NORVANTA_BUNDLE_TYPE}'")
endif()

if(NOT NORVANTA_UPDATER_INSTALL_MODE MATCHES "^(passive|basicUi|quiet)$")
    message(FATAL_ERROR "NORVANTA_UPDATER_INSTALL_MODE must be passive, basicUi or quiet, "
                        "not '${NORVANTA_UPDATER_INSTALL_MODE}'")
endif()
if(NOT NORVANTA_UPDATER_INSTALL_MODE IN_LIST norvanta_install_modes)
    message(FATAL_ERROR "NORVANTA_UPDATER_INSTALL_MODE '${NORVANTA_UPDATER_INSTALL_MODE}' is for "
                        "Windows builds; a Linux build runs its installers in passive mode only")
endif()

message(STATUS "Platform: os=${NORVANTA_OS_SUFFIX} desktop=${NORVANTA_WITH_DESKTOP} "
               "framework=${NORVANTA_FRAMEWORK_BACKEND} "
               "release=${NORVANTA_UPDATER_TARGET}-${NORVANTA_UPDATER_ARCH} "
               "installer=${NORVANTA_BUNDLE_TYPE}")

# The build-time tools, made for the build host. A native build builds them as part of this tree;
# a cross build builds the same project separately with the host's compiler, so that the
# generated sources can still be made. Either way the targets norvanta_embed_assets and
# norvanta_icon_embed name the tools, and NORVANTA_HOST_TOOL_DEPENDS is what a custom command
# that runs one depends on.
function(norvanta_host_tools)
    if(NOT CMAKE_CROSSCOMPILING)
        add_subdirectory(${CMAKE_SOURCE_DIR}/tools/host ${CMAKE_BINARY_DIR}/host-tools)
        set(NORVANTA_HOST_TOOL_DEPENDS norvanta_embed_assets norvanta_icon_embed
            CACHE INTERNAL "")
        return()
    endif()
    include(ExternalProject)
    set(dir ${CMAKE_BINARY_DIR}/host-tools)
    ExternalProject_Add(norvanta_host_tools
        SOURCE_DIR ${CMAKE_SOURCE_DIR}/tools/host
        BINARY_DIR ${dir}
        CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DNORVANTA_SOURCE_DIR=${CMAKE_SOURCE_DIR}
        INSTALL_COMMAND ""
        BUILD_ALWAYS ON
        BUILD_BYPRODUCTS ${dir}/norvanta_embed_assets ${dir}/norvanta_icon_embed)
    foreach(tool norvanta_embed_assets norvanta_icon_embed)
        add_executable(${tool} IMPORTED GLOBAL)
        set_target_properties(${tool} PROPERTIES IMPORTED_LOCATION ${dir}/${tool})
    endforeach()
    set(NORVANTA_HOST_TOOL_DEPENDS norvanta_host_tools CACHE INTERNAL "")
endfunction()
