// Fixtures shared by the updater tests: temporary folders, real minisign keys and signatures.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "updater/install.h"

namespace norvanta::updater::test {

using TempDir = ::norvanta::test::TempDir;

// Runs `command` through sh; returns its exit status. POSIX only.
int run(const std::string& command);
// Quotes one word for sh. POSIX only.
std::string quote(const std::filesystem::path& p);

// A launcher that records every command line it is given instead of starting it; with `ok`
// false it fails each start the way a missing program does.
struct Recorded {
    std::vector<CommandLine> lines;
    Launcher launcher(bool ok = true) {
        return [this, ok](const CommandLine& line) -> Status {
            lines.push_back(line);
            if (!ok) return std::unexpected(std::string("No such file or directory (os error 2)"));
            return {};
        };
    }
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);
std::string base64(std::string_view bytes);

// A ZIP archive, made in memory, with the given (name, content) entries, names taken as they are.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// A key pair made by the real minisign program, without a password. On Windows the build made
// it on the build host, and only the public key is handed out.
struct MinisignKey {
    std::filesystem::path public_key;
    std::filesystem::path secret_key;
    // Base64 of the public-key file, the form the updater is configured with.
    [[nodiscard]] std::string pubkey_setting() const { return base64(read_file(public_key)); }
};
MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name);

// The trusted comment a release signature carries, as `make release` writes it.
std::string release_comment(std::string_view version, std::string_view file_name);

// The comment the fixtures sign with unless a test names another; the Windows fixtures are made
// with it (make_minisign_fixtures.sh).
inline const std::string FIXTURE_COMMENT = "norvanta-label-agent-desktop 2.4.16 installer.run";

// Signs `file` with minisign (legacy: the "Ed" algorithm over the raw bytes) and the trusted
// comment `comment` (minisign's own default comment when empty); returns the Base64 of the
// .minisig file, the form a manifest carries, and leaves that file beside `file`. On Windows only
// the "release" key's signatures of the minisign tests' payload with FIXTURE_COMMENT exist.
std::string minisign_signature(const MinisignKey& key, const std::filesystem::path& file,
                               bool legacy = false, const std::string& comment = FIXTURE_COMMENT);

}  // namespace norvanta::updater::test
