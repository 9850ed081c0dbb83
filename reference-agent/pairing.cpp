/*
 * Hands out a short pairing code and repeats it until it expires, then draws a new one. The code
 * and its expiry change together under one lock, and the link is built from that same code, so the
 * parts of one answer agree.
 */
#include "pairing.h"

#include <random>
#include <string_view>

#include "files.h"

namespace norvanta::refagent {

namespace {

// Letters and digits that cannot be mistaken for one another when read aloud or typed.
constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::string draw_code() {
    std::random_device device;
    // Both bounds are inclusive, hence the minus one: 32 characters give indexes 0 to 31.
    std::uniform_int_distribution<std::size_t> pick(0, CODE_ALPHABET.size() - 1);
    std::string code;
    for (int i = 0; i < 8; ++i) {
        if (i == 4) code += '-';
        code += CODE_ALPHABET[pick(device)];
    }
    return code;
}

}  // namespace

std::string pairing_link(const std::string& label_server, const std::string& code) {
    if (!label_server.starts_with("https://") && !label_server.starts_with("http://")) return {};
    std::string base = label_server;
    while (base.ends_with('/')) base.pop_back();
    return base + "/pair?code=" + code;
}

nlohmann::ordered_json PairingRequest::current(const std::string& label_server,
                                               std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // The first call finds no code and draws one. A code drawn at 12:00 is still given at 12:14
    // and replaced at 12:15.
    if (code_.empty() || now >= expires_) {
        code_ = draw_code();
        expires_ = now + PAIR_CODE_LIFETIME;
    }
    nlohmann::ordered_json out;
    if (auto link = pairing_link(label_server, code_); !link.empty()) out["pairUrl"] = link;
    out["status"] = "pending";
    out["pairCode"] = code_;
    out["expiresAt"] = format_utc_timestamp(expires_);
    return out;
}

}  // namespace norvanta::refagent
