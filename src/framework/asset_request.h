// Serving the application's own scheme from the embedded asset table. Pure.
#pragma once

#include <string_view>

#include "framework/assets.h"
#include "framework/backend.h"

namespace norvanta::framework {

// The answer to a request of the application's scheme: the decompressed file with its content
// type when `request` names our own host (no port, no user) and a file of `assets`; otherwise a
// failure: "{uri} is not part of this application" or "{path} not found", or the
// decompressor's error.
[[nodiscard]] backend::SchemeResponse serve_asset_request(const AssetSet* assets,
                                                          std::string_view own_host,
                                                          const backend::SchemeRequest& request);

}  // namespace norvanta::framework
