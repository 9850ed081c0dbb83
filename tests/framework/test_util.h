// Shared helpers of the framework tests.
#pragma once

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "framework/assets.h"

namespace norvanta::testing {

const framework::AssetSet& fixture_assets();

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The script-src hash source of `bytes`, computed here independently of the build tool.
inline std::string sha256_source(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

}  // namespace norvanta::testing
