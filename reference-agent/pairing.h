// The demo pairing request that the agent offers until it is paired with the label server.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace norvanta::refagent {

// How long one pairing code stays valid before a new one is drawn.
inline constexpr auto PAIR_CODE_LIFETIME = std::chrono::minutes(15);

class PairingRequest {
  public:
    // The current request: a code of the form "ABCD-2345", its expiry and the link under
    // `label_server` where the user enters it. Without a usable server address there is no link.
    [[nodiscard]] nlohmann::ordered_json current(const std::string& label_server,
                                                 std::chrono::system_clock::time_point now);

  private:
    std::string code_;
    std::chrono::system_clock::time_point expires_;
    std::mutex mutex_;
};

// `label_server` without its trailing slashes, followed by "/pair?code=" and the code; empty when
// the address is not http(s).
[[nodiscard]] std::string pairing_link(const std::string& label_server, const std::string& code);

}  // namespace norvanta::refagent
