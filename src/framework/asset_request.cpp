/*
 * Answers one request in order: the address is split and its host checked, the path is resolved to
 * an embedded file, and that file is decompressed into the reply. Each step that fails returns a
 * plain-text reply at once, so later steps can rely on a valid asset.
 */
#include "framework/asset_request.h"

#include <string>
#include <utility>

#include "framework/text.h"

namespace norvanta::framework {

namespace {

backend::SchemeResponse failure(int status, std::string text) {
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

}  // namespace

backend::SchemeResponse serve_asset_request(const AssetSet* assets, std::string_view own_host,
                                            std::string_view uri,
                                            std::string_view document_policy) {
    const UriParts parts = split_uri(uri);
    // An empty host is refused even if own_host is empty too.
    const bool own =
        !parts.host.empty() && parts.host == own_host && parts.port == -1 && !parts.has_userinfo;
    if (!own || assets == nullptr) {
        return failure(404, fill("{} is not part of this application", uri));
    }
    const EmbeddedAsset* asset = resolve_asset(*assets, parts.path);
    if (asset == nullptr) return failure(404, fill("{} not found", parts.path));
    auto body = decompress_asset(*asset);
    if (!body) return failure(500, body.error());
    backend::SchemeResponse response{
        200, {{"Content-Type", std::string(asset->content_type)}}, std::move(*body)};
    // The match is exact: a type such as "text/html; charset=utf-8" would get no policy header.
    if (asset->content_type == "text/html" && !document_policy.empty()) {
        response.headers.emplace_back("Content-Security-Policy", std::string(document_policy));
    }
    return response;
}

}  // namespace norvanta::framework
