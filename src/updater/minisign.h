// Minisign (Ed25519) signatures: the public key and signature files and their verification.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/error.h"

namespace norvanta::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Decodes the Base64 text of a minisign public-key file (comment line, then the Base64 of the
// 42-byte key record). The comment line is not checked: minisign writes the key id there in a
// form that varies between versions.
[[nodiscard]] Result<MinisignPublicKey> decode_public_key(std::string_view base64_key_file);

// The bytes of a .minisig file from the Base64 text a release manifest carries, as minisign
// itself reads them again; the signature is not checked here.
[[nodiscard]] Result<std::string> decode_signature_file(std::string_view base64_signature);

// Verifies `data` against `signature`, the Base64 text of a whole .minisig file. Accepts the
// prehashed ("ED", BLAKE2b-512 of the data) and the legacy ("Ed", raw data) algorithms and checks
// the global signature over the trusted comment, which it returns: the one text the signer vouches
// for besides the bytes.
[[nodiscard]] Result<std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                  const MinisignPublicKey& key);

}  // namespace norvanta::updater
