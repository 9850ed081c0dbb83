/*
 * Finds the user's folders on Windows by asking the shell, and the program's own folder from the
 * path of its module. Failures of either kind come back as the same "unknown path" text, without
 * the system's reason. The resolver keeps no state, so a folder the user has moved is found at its
 * new place on the next call.
 */
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "os/paths.h"

namespace norvanta::os {
namespace {

std::string unknown_path() {
    return "unknown path";
}

// A known folder of this user, as the shell reports it.
Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* folder = nullptr;
    HRESULT rc = ::SHGetKnownFolderPath(id, 0, nullptr, &folder);
    // The shell wants its buffer freed whether or not the call succeeded; CoTaskMemFree accepts
    // null.
    if (FAILED(rc) || folder == nullptr) {
        ::CoTaskMemFree(folder);
        return std::unexpected(unknown_path());
    }
    std::filesystem::path path(folder);
    ::CoTaskMemFree(folder);
    if (!path.is_absolute()) return std::unexpected(unknown_path());
    return path;
}

class WindowsPaths final : public KnownPaths {
  public:
    // The Local Application Data known folder.
    Result<std::filesystem::path> local_data_dir() const override {
        return known_folder(FOLDERID_LocalAppData);
    }

    Result<std::filesystem::path> downloads_dir() const override {
        // In order of preference, with the profile folder as the last resort. The array holds
        // pointers because an array of references is not possible.
        const KNOWNFOLDERID* const ids[] = {&FOLDERID_Downloads, &FOLDERID_Desktop,
                                            &FOLDERID_Profile};
        for (const KNOWNFOLDERID* id : ids) {
            auto folder = known_folder(*id);
            std::error_code ec;
            // A folder that the shell names but that is not on disk is passed over like one it
            // cannot name.
            if (folder && std::filesystem::is_directory(*folder, ec)) return folder;
        }
        return std::unexpected(unknown_path());
    }

    Result<std::filesystem::path> resource_dir() const override {
        auto exe = current_executable();
        if (!exe) return std::unexpected(exe.error());
        return exe->parent_path();
    }
};

}  // namespace

Result<std::filesystem::path> current_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        // On success the count leaves out the terminating zero, so it is below the buffer size; a
        // cut name gives exactly the buffer size.
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::unexpected(unknown_path());
        // A full buffer means the name was cut short: try again with more room.
        if (n < buffer.size()) {
            std::filesystem::path exe(buffer.substr(0, n));
            if (!exe.is_absolute() || !exe.has_parent_path()) {
                return std::unexpected(unknown_path());
            }
            return exe;
        }
        // Doubling from 260 characters passes 32768 at the seventh step, with 33280. Windows paths
        // are no longer than that, so more room would not help.
        if (buffer.size() >= 32768) return std::unexpected(unknown_path());
        buffer.resize(buffer.size() * 2);
    }
}

const KnownPaths& system_paths() {
    static const WindowsPaths paths;
    return paths;
}

}  // namespace norvanta::os
