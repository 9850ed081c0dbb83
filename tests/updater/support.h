// Fixtures shared by the updater tests: temporary folders, real minisign keys and signatures.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace norvanta::updater::test {

using TempDir = ::norvanta::test::TempDir;

// Runs `command` through sh; returns its exit status.
int run(const std::string& command);
// Quotes one word for sh.
std::string quote(const std::filesystem::path& p);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);
std::string base64(std::string_view bytes);

// A key pair made by the real minisign program, without a password.
struct MinisignKey {
    std::filesystem::path public_key;
    std::filesystem::path secret_key;
    // Base64 of the public-key file, the form the updater is configured with.
    [[nodiscard]] std::string pubkey_setting() const { return base64(read_file(public_key)); }
};
MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name);

// Signs `file` with minisign (legacy: the "Ed" algorithm over the raw bytes); returns the Base64
// of the .minisig file, the form a manifest carries.
std::string minisign_signature(const MinisignKey& key, const std::filesystem::path& file,
                               bool legacy = false);

}  // namespace norvanta::updater::test
