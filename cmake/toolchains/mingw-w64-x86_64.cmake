# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model, for std::jthread and
# std::mutex). The libraries come from the cross sysroot that scripts/windows-sysroot.sh builds;
# pass its path as NORVANTA_WIN_SYSROOT.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(NORVANTA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NORVANTA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORVANTA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NORVANTA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${NORVANTA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${NORVANTA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# try_compile projects see the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NORVANTA_WIN_SYSROOT)
if(NOT NORVANTA_WIN_SYSROOT AND DEFINED ENV{NORVANTA_WIN_SYSROOT})
    set(NORVANTA_WIN_SYSROOT $ENV{NORVANTA_WIN_SYSROOT})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${NORVANTA_MINGW_TRIPLE} ${NORVANTA_WIN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable carries its C and C++ runtimes and winpthreads: a bundle is copied on its own
# into the install root, where no MinGW DLL lies beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run under Wine, each in the prefix the test script prepared.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run.sh)
