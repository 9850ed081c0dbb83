/*
 * Looks up embedded files by path and unpacks them. A request path is turned into candidate keys,
 * each tried by exact match, and the asset found is then decompressed into a new string on every
 * call. Nothing is cached or shared between calls.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "framework/text.h"

namespace norvanta::framework {

const EmbeddedAsset* find_asset_exact(const AssetSet& set, std::string_view key) {
    const auto it = std::ranges::find(set.assets, key, &EmbeddedAsset::key);
    // Points into the array behind the set, so it is valid only as long as that array; with
    // duplicate keys the first wins.
    return it == set.assets.end() ? nullptr : &*it;
}

const EmbeddedAsset* resolve_asset(const AssetSet& set, std::string_view path) {
    // The trailing slash goes first: "/" is then already empty and becomes "index.html", while
    // "/docs/" becomes "docs" and tries "/docs", "/docs.html" and "/docs/index.html".
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.starts_with('/')) path.remove_prefix(1);
    const std::string name = path.empty() ? std::string("index.html") : std::string(path);
    const std::array candidates = {
        "/" + name,
        "/" + name + ".html",
        "/" + name + "/index.html",
        std::string("/index.html"),
    };
    for (const auto& key : candidates) {
        if (const auto* asset = find_asset_exact(set, key)) return asset;
    }
    return nullptr;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
    // One spare byte tells a stream that is longer than recorded from an exact fit.
    std::string out(asset.served_size + 1, '\0');
    std::size_t decoded_size = out.size();
    const auto status =
        BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded_size,
                                reinterpret_cast<std::uint8_t*>(out.data()));
    // With served_size 10 the buffer holds 11 bytes: an 11-byte result decodes but fails the size
    // check, and a longer one fails in the decoder.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.served_size) {
        return std::unexpected(fill("embedded asset {} is damaged", asset.key));
    }
    out.resize(decoded_size);
    return out;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    }};
    // Matching is case-sensitive, so "A.PNG" gets the fallback type.
    for (const auto& [extension, type] : types) {
        if (path.ends_with(extension)) return type;
    }
    return "application/octet-stream";
}

}  // namespace norvanta::framework
