// The page-side half of the command bridge, injected into the main frame before any page
// script runs.
#pragma once

#include <string>
#include <string_view>

namespace norvanta::framework {

// Name of the script message handler the page posts calls to.
inline constexpr std::string_view BRIDGE_HANDLER_NAME = "norvanta";

// The user script that defines window.__NORVANTA__ = { invoke(name, args), channel(callback) }.
// `token` is a per-process secret that only this script knows: a frame that did not get the
// script (another origin's iframe, say) cannot forge calls through the message handler.
[[nodiscard]] std::string bridge_user_script(std::string_view token);

}  // namespace norvanta::framework
