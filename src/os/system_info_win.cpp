/*
 * Asks ntdll for the version at run time and adds the native processor architecture. Without a
 * version the answer is a fixed text and the architecture is not read.
 */
#include <windows.h>

#include <string>

#include "os/system_info.h"

namespace norvanta::os {

// GetVersionEx answers what the program's manifest claims to support; RtlGetVersion answers
// what the system is.
std::string operating_system_description() {
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto get_version = ntdll == nullptr
                           ? nullptr
                           : reinterpret_cast<RtlGetVersionFunction>(
                                 reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW info{};
    // Must be set before the call: the size tells RtlGetVersion which form of the structure it
    // fills.
    info.dwOSVersionInfoSize = sizeof(info);
    if (get_version == nullptr || get_version(&info) != 0) return "Windows (version unknown)";
    std::string text = "Windows " + std::to_string(info.dwMajorVersion) + "." +
                       std::to_string(info.dwMinorVersion) + "." +
                       std::to_string(info.dwBuildNumber);
    // The native variant names the machine's processor even to a 32-bit program under WOW64.
    SYSTEM_INFO system{};
    ::GetNativeSystemInfo(&system);
    if (system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64) text += " x64";
    if (system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64) text += " arm64";
    return text;
}

}  // namespace norvanta::os
