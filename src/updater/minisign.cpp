/*
 * Reads minisign key and signature files and verifies data against them with libsodium. Both kinds
 * of file arrive wrapped in Base64 as a whole, and their record lines are Base64 again, so
 * decoding runs twice with a split into lines between. decode_public_key yields the key that
 * verify_minisign needs. Verification checks the data first and the trusted comment second, and
 * returns the comment only when both signatures hold.
 */
#include "updater/minisign.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <sodium.h>

namespace norvanta::updater {
namespace {

constexpr std::string_view BASE64_ERROR = "signature could not be decoded as Base64";
constexpr std::string_view ENCODING_ERROR = "Invalid encoding in minisign data";
constexpr std::string_view VERIFY_ERROR = "The signature verification failed";

// Both records start with two algorithm letters and eight bytes of key id. The signature or key
// follows at offset 10.
constexpr std::size_t SIGNATURE_RECORD_SIZE = 2 + 8 + crypto_sign_BYTES;     // 74
constexpr std::size_t KEY_RECORD_SIZE = 2 + 8 + crypto_sign_PUBLICKEYBYTES;  // 42

bool sodium_ready() {
    // Initialised once, even with several threads calling. sodium_init returns 1 when the library
    // was ready before, hence the test for >= 0. A failure is remembered for the life of the
    // process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Four characters give at most three bytes. The extra three cover an incomplete last group and
    // keep the buffer from being empty for empty text.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // No characters are ignored, so a space or line break inside the text fails. Because `end` is
    // passed, libsodium stops at a foreign character without reporting an error, and only the
    // comparison with the end of the text refuses the rest.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// Splits on '\n', dropping one '\r' before it; a final line without '\n' counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // Without a '\n' the position is npos and substr takes all that is left. "a\r\nb" gives
        // "a" and "b", "a\n" gives just "a", and empty lines in between are kept. The lines are
        // views into `text`.
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Only a view: the decoded bytes must stay alive as long as the lines cut from them, which is why
// the callers keep `file` in a local.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<MinisignPublicKey> decode_public_key(std::string_view base64_key_file) {
    if (!sodium_ready()) return std::unexpected("the crypto library could not be initialised");
    auto file = base64_decode(base64_key_file);
    if (!file) return std::unexpected("public key could not be decoded as Base64");
    auto lines = lines_of(as_text(*file));
    if (lines.size() < 2) return std::unexpected(std::string(ENCODING_ERROR));
    auto record = base64_decode(lines[1]);
    if (!record) return std::unexpected("public key could not be decoded as Base64");
    // The exact size is checked before the fixed offsets below are read: bytes 0 to 1 are the
    // letters, 2 to 9 the id and 10 to 41 the key.
    if (record->size() != KEY_RECORD_SIZE) return std::unexpected(std::string(ENCODING_ERROR));
    if ((*record)[0] != 'E' || (*record)[1] != 'd') {
        return std::unexpected("Unexpected signature algorithm");
    }
    MinisignPublicKey key;
    std::copy_n(record->begin() + 2, 8, key.key_id.begin());
    std::copy_n(record->begin() + 10, 32, key.key.begin());
    return key;
}

// Undoes the outer Base64 only. The lines and records inside are left as they are.
Result<std::string> decode_signature_file(std::string_view base64_signature) {
    auto file = base64_decode(base64_signature);
    if (!file) return std::unexpected(std::string(ENCODING_ERROR));
    return std::string(file->begin(), file->end());
}

Result<std::string> verify_minisign(std::string_view data, std::string_view signature,
                                    const MinisignPublicKey& key) {
    if (!sodium_ready()) return std::unexpected("the crypto library could not be initialised");
    auto file = base64_decode(signature);
    if (!file) return std::unexpected(std::string(BASE64_ERROR));
    auto lines = lines_of(as_text(*file));
    constexpr std::string_view untrusted_prefix = "untrusted comment: ";
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    // The count is tested first because the lines are indexed right after. Lines beyond the fourth
    // are ignored.
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix)) {
        return std::unexpected(std::string(ENCODING_ERROR));
    }
    auto record = base64_decode(lines[1]);
    if (!record) return std::unexpected(std::string(BASE64_ERROR));
    if (record->size() != SIGNATURE_RECORD_SIZE)
        return std::unexpected(std::string(ENCODING_ERROR));
    auto global = base64_decode(lines[3]);
    if (!global) return std::unexpected(std::string(BASE64_ERROR));
    if (global->size() != crypto_sign_BYTES) return std::unexpected(std::string(ENCODING_ERROR));

    // The two algorithms differ only in the case of the second letter.
    const bool prehashed = (*record)[0] == 'E' && (*record)[1] == 'D';
    const bool legacy = (*record)[0] == 'E' && (*record)[1] == 'd';
    if (!prehashed && !legacy) {
        return std::unexpected("This signature algorithm is not supported by this implementation");
    }
    // A matching id proves nothing by itself. The test gives a wrong key its own error text
    // instead of a general verification failure.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), record->begin() + 2)) {
        return std::unexpected(
            "The signature was created with a different key than the one provided");
    }
    // Points into `record` behind the letters and the id. The size check above guarantees the 64
    // signature bytes.
    const std::uint8_t* sig = record->data() + 10;

    int verified = -1;
    if (prehashed) {
        // The signer signed the 64-byte digest, not the data, so the digest length has to be the
        // same here.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(),
                           reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), nullptr,
                           0);
        verified = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(
            sig, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), key.key.data());
    }
    if (verified != 0) return std::unexpected(std::string(VERIFY_ERROR));

    // The trusted comment is covered by the global signature over (signature || comment).
    auto comment = lines[2].substr(trusted_prefix.size());
    // The signed bytes are the raw signature followed by the comment without its prefix or line
    // end: a 20-character comment makes 84 bytes. This ties the comment to this one signature.
    std::vector<std::uint8_t> signed_comment(sig, sig + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0) {
        return std::unexpected(std::string(VERIFY_ERROR));
    }
    // Copied because `comment` is a view into `file`, which ends with this call.
    return std::string(comment);
}

}  // namespace norvanta::updater
