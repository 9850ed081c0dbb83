// Serving the application's own scheme from the embedded asset table. Pure.
#pragma once

#include <string_view>

#include "framework/assets.h"
#include "framework/backend.h"

namespace norvanta::framework {

// The answer to a request for `uri` of the application's scheme: the decompressed file with its
// content type when the address names our own host (no port, no user) and a file of `assets`;
// otherwise a plain-text failure: 404 "{uri} is not part of this application" or "{path} not
// found", or 500 with the decompressor's error. A document (text/html) also carries
// `document_policy` as its Content-Security-Policy header when that is not empty.
[[nodiscard]] backend::SchemeResponse serve_asset_request(const AssetSet* assets,
                                                          std::string_view own_host,
                                                          std::string_view uri,
                                                          std::string_view document_policy = {});

}  // namespace norvanta::framework
