// Starting installer programs through the shell's open verb, as a double click would: a setup
// program that asks for elevation in its manifest gets the consent prompt, which CreateProcess
// would refuse instead.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <string>

#include "os/com_win.h"
#include "os/error.h"
#include "os/text_win.h"
#include "updater/install.h"

namespace norvanta::updater {

Launcher system_launcher() {
    return [](const CommandLine& line) -> Status {
        if (line.program.empty() || line.program.find('\0') != std::string::npos) {
            return std::unexpected(os::system_error_text(ERROR_FILE_NOT_FOUND));
        }
        const std::wstring program = os::win::widen(line.program);
        // The parameters are parsed by the program's C runtime, so each argument is quoted by
        // the same rules as a CreateProcess command line, unless the line is written in the
        // program's own quoting already.
        std::wstring parameters;
        for (const auto& arg : line.args) {
            if (!parameters.empty()) parameters.push_back(L' ');
            if (line.verbatim) {
                parameters += os::win::widen(arg);
            } else {
                os::win::append_quoted_argument(parameters, os::win::widen(arg));
            }
        }
        const os::win::ComScope com;
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        // NOASYNC: the start is complete when the call returns, on a thread that may end right
        // after; NO_UI: a failure is the caller's error text, not a dialog over a closing shell.
        info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = L"open";
        info.lpFile = program.c_str();
        info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
        // The installer shows its progress: a visible window.
        info.nShow = SW_SHOW;
        if (!::ShellExecuteExW(&info)) return std::unexpected(os::last_system_error_text());
        // No process handle was asked for: the installer runs on after the shell ends.
        return {};
    };
}

}  // namespace norvanta::updater
