// The page-side half of the command bridge, injected into the main frame before any page
// script runs. Its source is bridge_page.js, embedded by the build.
#pragma once

#include <string>
#include <string_view>

namespace norvanta::framework {

// The user script that defines window.__NORVANTA__ = { invoke(name, args), channel(callback) }.
// `post` is the backend's script expression for a function that posts one text to the native
// side (null where the page has no channel). `token` is a per-process secret that every call
// carries: a frame that did not get the script (another origin's iframe, say) cannot forge calls.
// `key` is a second one that answers and events carry back (delivery_script): a page script
// cannot settle calls or feed channels itself. Both must be plain hex.
[[nodiscard]] std::string bridge_user_script(std::string_view post, std::string_view token,
                                             std::string_view key);

}  // namespace norvanta::framework
