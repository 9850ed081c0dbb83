#include "framework/asset_request.h"

#include <string>
#include <utility>

#include "framework/text.h"

namespace norvanta::framework {

backend::SchemeResponse serve_asset_request(const AssetSet* assets, std::string_view own_host,
                                            const backend::SchemeRequest& request) {
    const bool own = !request.host.empty() && request.host == own_host && request.port == -1 &&
                     !request.has_userinfo;
    if (!own || assets == nullptr) {
        return {404, {}, fill("{} is not part of this application", request.uri)};
    }
    const EmbeddedAsset* asset = resolve_asset(*assets, request.path);
    if (asset == nullptr) return {404, {}, fill("{} not found", request.path)};
    auto body = decompress_asset(*asset);
    if (!body) return {500, {}, body.error()};
    return {200, {{"Content-Type", std::string(asset->content_type)}}, std::move(*body)};
}

}  // namespace norvanta::framework
