#include "updater/install.h"

#include <algorithm>
#include <array>
#include <memory>

#include <sodium.h>
#include <zip.h>

#include "os/files.h"
#include "os/process.h"
#include "updater/minisign.h"

namespace norvanta::updater {
namespace {

constexpr std::string_view BINARY_NOT_FOUND =
    "binary for the current target not found in the archive";
constexpr std::string_view INVALID_BINARY = "invalid updater binary format";

// An installer inside an archive larger than this is refused rather than inflated.
constexpr zip_uint64_t MAX_INSTALLER_BYTES = zip_uint64_t{1} << 31;

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<long>(suffix.size()),
                      [](char a, char b) {
                          auto lower = [](char c) {
                              return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
                          };
                          return lower(a) == lower(b);
                      });
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Result<std::string> read_installer_entry(std::string_view bytes, InstallerKind kind) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return std::unexpected(std::string(INVALID_BINARY));
    }
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source);
        return std::unexpected(std::string(INVALID_BINARY));
    }
    const auto extension = installer_extension(kind);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        if (name == nullptr || !ends_with_nocase(name, extension)) continue;
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
            (stat.valid & ZIP_STAT_SIZE) == 0 || stat.size > MAX_INSTALLER_BYTES) {
            return std::unexpected(std::string(INVALID_BINARY));
        }
        std::unique_ptr<zip_file_t, ZipFileCloser> file(
            zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
        if (!file) return std::unexpected(std::string(INVALID_BINARY));
        // Grown as the entry inflates rather than sized from its header, so that a small archive
        // claiming a huge entry costs no more memory than the data it really holds.
        std::string content;
        std::string chunk(std::size_t{1} << 16, '\0');
        while (true) {
            const zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
            if (n < 0) return std::unexpected(std::string(INVALID_BINARY));
            if (n == 0) break;
            if (content.size() + static_cast<zip_uint64_t>(n) > stat.size) {
                return std::unexpected(std::string(INVALID_BINARY));
            }
            content.append(chunk.data(), static_cast<std::size_t>(n));
        }
        if (content.size() != stat.size) return std::unexpected(std::string(INVALID_BINARY));
        return content;
    }
    return std::unexpected(std::string(BINARY_NOT_FOUND));
}

}  // namespace

std::optional<InstallerKind> installer_kind_from_bundle_type(std::string_view type) {
    if (type == "run") return InstallerKind::Run;
    if (type == "deb") return InstallerKind::Deb;
    if (type == "nsis") return InstallerKind::Nsis;
    if (type == "msi") return InstallerKind::Msi;
    return std::nullopt;
}

std::string_view install_mode_text(InstallMode mode) {
    switch (mode) {
        case InstallMode::BasicUi:
            return "basicUi";
        case InstallMode::Quiet:
            return "quiet";
        case InstallMode::Passive:
            return "passive";
    }
    return "passive";
}

std::optional<InstallMode> install_mode_from_text(std::string_view text) {
    if (text == "basicUi") return InstallMode::BasicUi;
    if (text == "quiet") return InstallMode::Quiet;
    if (text == "passive") return InstallMode::Passive;
    return std::nullopt;
}

std::string_view installer_extension(InstallerKind kind) {
    switch (kind) {
        case InstallerKind::Run:
            return ".run";
        case InstallerKind::Deb:
            return ".deb";
        case InstallerKind::Nsis:
            return ".exe";
        case InstallerKind::Msi:
            return ".msi";
    }
    return "";
}

bool is_zip_archive(std::string_view bytes) {
    return bytes.starts_with(std::string_view("PK\x03\x04", 4));
}

std::optional<InstallerKind> detect_installer(std::string_view bytes) {
    if (bytes.starts_with("#!/bin/sh") &&
        bytes.substr(0, 1024).find("Makeself") != std::string_view::npos) {
        return InstallerKind::Run;
    }
    if (bytes.starts_with("!<arch>\ndebian-binary")) return InstallerKind::Deb;
    if (bytes.starts_with("MZ")) return InstallerKind::Nsis;
    if (bytes.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) {
        return InstallerKind::Msi;
    }
    return std::nullopt;
}

Result<std::string> installer_from_download(std::string_view bytes, InstallerKind kind) {
    std::string installer;
    if (is_zip_archive(bytes)) {
        auto entry = read_installer_entry(bytes, kind);
        if (!entry) return entry;
        installer = std::move(*entry);
    } else {
        installer.assign(bytes);
    }
    // Whatever the wrapping, only an installer of the expected kind is ever started.
    if (detect_installer(installer) != kind) return std::unexpected(std::string(INVALID_BINARY));
    return installer;
}

CommandLine run_installer_command(const std::filesystem::path& file,
                                  const std::vector<std::string>& installer_args) {
    // makeself extracts below $TMPDIR (else /tmp) into a folder named after its process id alone,
    // since sh has no $RANDOM: another account could make those names first and fail every
    // update. The installer's private folder is nobody else's.
    CommandLine line{"env",
                     {"TMPDIR=" + file.parent_path().string(), "sh", file.string(), "--quiet",
                      "--accept", "--"}};
    line.args.insert(line.args.end(), installer_args.begin(), installer_args.end());
    return line;
}

std::vector<std::string> passive_run_installer_args(int shell_pid) {
    return {"--passive", "--wait-pid", std::to_string(shell_pid)};
}

CommandLine deb_installer_command(const std::filesystem::path& helper,
                                  const std::filesystem::path& file,
                                  const std::filesystem::path& signature_file) {
    return {"pkexec", {helper.string(), file.string(), signature_file.string()}};
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    constexpr std::string_view HEX = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text.push_back(HEX[byte >> 4]);
        text.push_back(HEX[byte & 0x0F]);
    }
    return text;
}

CommandLine nsis_installer_command(const std::string& file, InstallMode mode,
                                   const std::vector<std::string>& launch_args) {
    CommandLine line{file, {}};
    switch (mode) {
        case InstallMode::Passive:
            line.args = {"/P", "/R"};
            break;
        case InstallMode::Quiet:
            line.args = {"/S", "/R"};
            break;
        case InstallMode::BasicUi:
            break;
    }
    line.args.push_back("/UPDATE");
    line.args.push_back("/ARGS");
    line.args.insert(line.args.end(), launch_args.begin(), launch_args.end());
    return line;
}

CommandLine msi_installer_command(const std::string& system_root, const std::string& file,
                                  InstallMode mode, const std::vector<std::string>& launch_args) {
    std::string mode_flag;
    switch (mode) {
        case InstallMode::Passive:
            mode_flag = "/passive";
            break;
        case InstallMode::Quiet:
            mode_flag = "/quiet";
            break;
        case InstallMode::BasicUi:
            mode_flag = "/qb+";
            break;
    }
    // The launch arguments travel as one property value, each quoted so that spaces survive.
    std::string launch;
    for (const auto& arg : launch_args) {
        if (!launch.empty()) launch += ' ';
        launch += "\"\"" + arg + "\"\"";
    }
    return {system_root + "\\System32\\msiexec.exe",
            {"/i", "\"" + file + "\"", mode_flag, "/promptrestart", "AUTOLAUNCHAPP=True",
             "LAUNCHAPPARGS=\"" + launch + "\""},
            true};
}

namespace {

// Runs the installer, then makes sure a shell runs afterwards whatever the outcome: the user
// must never be left with neither shell nor agent. $1 is the shell to start, $2 the old shell's
// process id, $3 "own" when a successful installer starts the new shell itself (the per-user
// installer does), the rest the installer's command line. The shell is started only once the
// old one has ended (bounded like the installer's own wait), so that two never overlap; on a
// failure that is the previous program, which the installer's rollback put back in place.
constexpr std::string_view RELAUNCH_SCRIPT =
    "app=\"$1\"; pid=\"$2\"; own=\"$3\"; shift 3; "
    "\"$@\"; status=$?; "
    "if [ \"$status\" -eq 0 ] && [ \"$own\" = own ]; then exit 0; fi; "
    "n=0; while kill -0 \"$pid\" 2>/dev/null && [ \"$n\" -lt 600 ]; do sleep 0.2; n=$((n+1)); "
    "done; "
    "exec \"$app\"";

// Command lines carry UTF-8 text on every platform; a path's own narrow form on Windows is the
// ANSI code page, which loses letters outside it.
std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The installer's private folder, removed when its installer will not run.
void remove_private_folder(const std::filesystem::path& installer) {
    std::error_code ec;
    std::filesystem::remove_all(installer.parent_path(), ec);
}

CommandLine with_relaunch(const CommandLine& installer, const InstallContext& context,
                          bool installer_starts_shell) {
    CommandLine line{"sh",
                     {"-c", std::string(RELAUNCH_SCRIPT), "sh", context.relaunch.string(),
                      std::to_string(context.shell_pid), installer_starts_shell ? "own" : "none",
                      installer.program}};
    line.args.insert(line.args.end(), installer.args.begin(), installer.args.end());
    return line;
}

}  // namespace

Status start_installer(std::string_view bytes, const InstallContext& context) {
    // The root script verifies the package with minisign itself, and the signature covers the
    // bytes as downloaded: a package taken out of an archive could never pass.
    std::string deb_signature;
    if (context.kind == InstallerKind::Deb) {
        if (detect_installer(bytes) != InstallerKind::Deb) {
            return std::unexpected(std::string(INVALID_BINARY));
        }
        auto signature = decode_signature_file(context.deb_signature);
        if (context.deb_helper.empty() || context.deb_signature.empty() || !signature) {
            return std::unexpected("Failed to install package");
        }
        deb_signature = std::move(*signature);
    }
    auto installer = installer_from_download(bytes, context.kind);
    if (!installer) return std::unexpected(installer.error());
    const std::string name =
        "norvanta-label-agent-desktop-update" + std::string(installer_extension(context.kind));
    auto file = write_private_installer(*installer, name, context.temp_base);
    if (!file) return std::unexpected(file.error());

    CommandLine line;
    switch (context.kind) {
        case InstallerKind::Run: {
            auto run = run_installer_command(*file, passive_run_installer_args(context.shell_pid));
            // The installer hands the new shell the temporary folder this one had.
            if (auto outer = os::environment_variable("TMPDIR")) {
                run.args.insert(run.args.begin() + 1, "NORVANTA_SHELL_TMPDIR=" + *outer);
            }
            // The per-user installer starts the new shell itself on success.
            line = with_relaunch(run, context, true);
            break;
        }
        case InstallerKind::Deb: {
            auto signature_file = *file;
            signature_file += ".minisig";
            if (!os::append_to_file(signature_file, deb_signature)) {
                remove_private_folder(*file);
                return std::unexpected("Failed to install package");
            }
            // pkexec refuses to serve a caller whose parent has gone, and the shell ends right
            // after this; the small sh stays as its parent and then starts the shell: the new
            // one once the package is in, the old one after a dismissed prompt or a refused or
            // failed install.
            line = with_relaunch(deb_installer_command(context.deb_helper, *file, signature_file),
                                 context, false);
            break;
        }
        case InstallerKind::Nsis:
            // The setup program waits for the running shell itself and starts the new one.
            line = nsis_installer_command(utf8(*file), context.mode, context.launch_args);
            break;
        case InstallerKind::Msi:
            if (context.system_root.empty()) {
                remove_private_folder(*file);
                return std::unexpected("Failed to install package");
            }
            line = msi_installer_command(context.system_root, utf8(*file), context.mode,
                                         context.launch_args);
            break;
    }
    if (!context.launch) {
        remove_private_folder(*file);
        return std::unexpected("Failed to install package");
    }
    if (auto started = context.launch(line); !started) {
        remove_private_folder(*file);
        return std::unexpected("Failed to install package");
    }
    return {};
}

}  // namespace norvanta::updater
