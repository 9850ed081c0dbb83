// The page's files compiled into the program, and how a request path finds one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "os/error.h"

namespace norvanta::framework {

// One file of the page: a complete Brotli stream that decompresses to `served_size` bytes.
struct EmbeddedAsset {
    std::string_view key;           // absolute URL path, e.g. "/index.html"
    std::string_view content_type;  // e.g. "text/html"
    std::span<const std::uint8_t> compressed;
    std::size_t served_size = 0;
};

// The whole page as the build embedded it.
struct AssetSet {
    std::span<const EmbeddedAsset> assets;
    // script-src hash sources ("'sha256-…'") of the document's module scripts.
    std::span<const std::string_view> script_hashes;
};

// The asset with exactly this key, or nothing.
[[nodiscard]] const EmbeddedAsset* find_asset_exact(const AssetSet& set, std::string_view key);

// The asset that answers a request for `path`: one trailing "/" and the leading "/" are
// dropped (nothing left means "index.html"); then "/p", "/p.html", "/p/index.html" and finally
// "/index.html" are tried. Nothing only when the set has no document at all.
[[nodiscard]] const EmbeddedAsset* resolve_asset(const AssetSet& set, std::string_view path);

// The served bytes of `asset`; an error when the stream is damaged or has the wrong size.
[[nodiscard]] Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The content type the page's files are served with, chosen by the file name's extension.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

}  // namespace norvanta::framework
