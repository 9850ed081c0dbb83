// Minisign public keys and signatures: any text is decoded or refused, never a crash, and nothing
// verifies against a key without the matching secret key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sodium.h>

#include "updater/minisign.h"

namespace {

// Both settings and release signatures are Base64 of a text file whose lines hold more Base64;
// encoding the input once lets the fuzzer shape the inner file, not just the outer alphabet.
std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvanta::updater;
    if (sodium_init() < 0) std::abort();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // "key file NUL signature file" lets one input carry a pair that may verify.
    std::string_view key_file = input, signature_file = input;
    if (auto nul = input.find('\0'); nul != std::string_view::npos) {
        key_file = input.substr(0, nul);
        signature_file = input.substr(nul + 1);
    }

    (void)decode_public_key(key_file);
    auto key = decode_public_key(base64(key_file));

    // A key whose id is eight 'A's, so signature records can name it; its point is random, so no
    // signature the fuzzer writes can be valid for it.
    MinisignPublicKey fixed;
    fixed.key_id.fill('A');
    for (std::size_t i = 0; i < fixed.key.size(); ++i) {
        fixed.key[i] = static_cast<std::uint8_t>(0x5a ^ (i * 37));
    }
    const std::string_view message = "release bytes";
    for (const auto& signature : {std::string(signature_file), base64(signature_file)}) {
        if (verify_minisign(message, signature, fixed)) std::abort();
        if (key) (void)verify_minisign(message, signature, *key);
    }
    return 0;
}
