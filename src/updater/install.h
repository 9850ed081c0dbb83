// Turning verified release bytes into a started installer.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.h"
#include "os/private_file.h"

namespace norvanta::updater {

// The installer kinds a release may be delivered as.
enum class InstallerKind { Run, Deb, Nsis, Msi };

// How much the installer shows and asks.
enum class InstallMode { BasicUi, Quiet, Passive };

// "run", "deb", "nsis" or "msi"; nothing for other texts.
[[nodiscard]] std::optional<InstallerKind> installer_kind_from_bundle_type(std::string_view type);
// The mode's configuration text: "basicUi", "quiet" or "passive".
[[nodiscard]] std::string_view install_mode_text(InstallMode mode);
// "basicUi", "quiet" or "passive"; nothing for other texts.
[[nodiscard]] std::optional<InstallMode> install_mode_from_text(std::string_view text);

// ".run", ".deb", ".exe" or ".msi".
[[nodiscard]] std::string_view installer_extension(InstallerKind kind);

// The installer kind recognised by the bytes' magic, or nothing.
[[nodiscard]] std::optional<InstallerKind> detect_installer(std::string_view bytes);

// True when the bytes begin like a ZIP archive ("PK\x03\x04").
[[nodiscard]] bool is_zip_archive(std::string_view bytes);

// The installer of `kind` inside the downloaded bytes: the bytes themselves when they are such an
// installer, or the first archive entry whose name ends with the kind's extension. Only that
// entry's content is read; no name from the archive is used as a path.
[[nodiscard]] Result<std::string> installer_from_download(std::string_view bytes,
                                                          InstallerKind kind);

// A program and its arguments, started without a shell in between. On Windows each argument is
// quoted by the C runtime's rules, unless `verbatim`: then they are joined with single spaces as
// they are, for a program that reads its command line by rules of its own (msiexec).
struct CommandLine {
    std::string program;
    std::vector<std::string> args;
    bool verbatim = false;
    bool operator==(const CommandLine&) const = default;
};

// The self-extracting per-user installer, extracting into the folder that holds it:
// `env TMPDIR=<file's folder> sh <file> --quiet --accept -- <installer args>`.
[[nodiscard]] CommandLine run_installer_command(const std::filesystem::path& file,
                                                const std::vector<std::string>& installer_args);

// The installer arguments of a passive update: ask nothing, wait for the running shell to end,
// install, start the new shell.
[[nodiscard]] std::vector<std::string> passive_run_installer_args(int shell_pid);

// The file name of the privileged install script the Debian package ships beside the program.
inline constexpr std::string_view DEB_UPDATE_HELPER = "install-deb-update";

// The Debian package, installed by that fixed script as root:
// `pkexec <helper> <file> <signature file>`. The script trusts nothing its caller says: it copies
// both files into a folder only root can enter, verifies the copy with the release key installed
// beside it, and installs it only when it is this program's package, newer than the installed
// one. So the files in the user's folder may change under the password prompt without effect.
[[nodiscard]] CommandLine deb_installer_command(const std::filesystem::path& helper,
                                                const std::filesystem::path& file,
                                                const std::filesystem::path& signature_file);

// The SHA-256 of `bytes` in lower-case hex.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The NSIS setup program with the flags of `mode`, then "/UPDATE" and "/ARGS" <launch args>.
[[nodiscard]] CommandLine nsis_installer_command(const std::string& file, InstallMode mode,
                                                 const std::vector<std::string>& launch_args);

// msiexec from `system_root`\System32 with "/i" <file>, the flag of `mode`, "/promptrestart",
// "AUTOLAUNCHAPP=True" and LAUNCHAPPARGS carrying the launch arguments, written verbatim in
// msiexec's own quoting: the package path in quotes, a quote inside a property value doubled.
[[nodiscard]] CommandLine msi_installer_command(const std::string& system_root,
                                                const std::string& file, InstallMode mode,
                                                const std::vector<std::string>& launch_args);

// Writes `bytes` as `file_name` into a new directory that only the user can enter, made below
// `base` (the system's temporary folder when empty). Fails with "failed to create temporary
// directory" when that directory cannot be made.
[[nodiscard]] inline Result<std::filesystem::path> write_private_installer(
    std::string_view bytes, std::string_view file_name, const std::filesystem::path& base = {}) {
    return os::write_private_file(bytes, file_name, base);
}

// Starts a program and lets it run on after the shell ends.
using Launcher = std::function<Status(const CommandLine&)>;
[[nodiscard]] Launcher system_launcher();

struct InstallContext {
    InstallerKind kind = InstallerKind::Run;
    int shell_pid = 0;                 // the running shell, waited for by the installer
    std::filesystem::path relaunch;    // the shell to start after the installer, when it does not
    std::filesystem::path temp_base;   // empty: the system's temporary folder
    std::filesystem::path deb_helper;  // the privileged install script of the Debian package
    std::string deb_signature;         // the Base64 .minisig of the bytes, which that script checks
    Launcher launch;                   // usually system_launcher()
    // The Windows installers: how much they show, the arguments of the application they start
    // again when they are done, and the Windows folder whose System32 holds msiexec.exe.
    InstallMode mode = InstallMode::Passive;
    std::vector<std::string> launch_args;
    std::string system_root;
};

// Extracts, writes and starts the installer for verified `bytes`. The Linux kinds run under a
// small sh that starts `relaunch` once the installer has ended, unless it succeeded and starts
// the new shell itself; a setup program (.exe) or an MSI package is started on its own with the
// flags of `mode`, and starts the application again itself. On success the caller is expected
// to end the shell at once. A Debian package must be the downloaded bytes themselves, which its
// signature covers, and is written with that .minisig beside it. Fails with "Failed to install
// package" when the installer could not be started.
[[nodiscard]] Status start_installer(std::string_view bytes, const InstallContext& context);

}  // namespace norvanta::updater
