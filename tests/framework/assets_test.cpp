/*
 * Checks that request paths resolve to entries of an embedded asset set, that those entries
 * decompress to the right bytes, and that the page built into this binary holds together. Most
 * tests use a fixture set, one of them comparing it with the page files on disk, so the set and
 * the directory in NORVANTA_FIXTURE_PAGE have to come from the same page. The application page
 * test takes its set from the configuration instead. resolve_asset is tested with its fallback to
 * the document, while find_asset_exact serves where the key itself must exist.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "config/config.h"
#include "framework/assets.h"
#include "test_util.h"

namespace norvanta::framework {
namespace {

using testing::fixture_assets;

// The key and content type are those of the asset found, which for a fallback differ from what the
// request path suggests.
struct LookupRow {
    const char* name;
    const char* request_path;
    const char* key;
    const char* content_type;
};

// A path that matches no file gets the document, so even a missing script is answered as
// text/html. "/about//" shows that one trailing slash at most is dropped: dropping both would find
// /about.html.
TEST(AssetLookup, RequestPathsFindTheirFile) {
    const LookupRow rows[] = {
        {"root", "/", "/index.html", "text/html"},
        {"empty", "", "/index.html", "text/html"},
        {"document", "/index.html", "/index.html", "text/html"},
        {"module script", "/assets/index-Fx1.js", "/assets/index-Fx1.js", "text/javascript"},
        {"style sheet", "/assets/index-Fx1.css", "/assets/index-Fx1.css", "text/css"},
        {"without .html", "/about", "/about.html", "text/html"},
        {"folder document", "/guide", "/guide/index.html", "text/html"},
        {"folder with slash", "/guide/", "/guide/index.html", "text/html"},
        {"one trailing slash only", "/about//", "/index.html", "text/html"},
        {"unknown path", "/jobs", "/index.html", "text/html"},
        {"unknown asset", "/assets/missing.js", "/index.html", "text/html"},
        {"case differs", "/ASSETS/index-Fx1.js", "/index.html", "text/html"},
        {"no leading slash", "assets/index-Fx1.css", "/assets/index-Fx1.css", "text/css"},
        {"dot segments", "/assets/../index.html", "/index.html", "text/html"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const EmbeddedAsset* asset = resolve_asset(fixture_assets(), row.request_path);
        // Leaves the test at the first missing asset, because the next lines dereference the
        // pointer.
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->key, row.key);
        EXPECT_EQ(asset->content_type, row.content_type);
    }
}

// The fallback needs /index.html in the set. Without it the result is null, which callers have to
// expect.
TEST(AssetLookup, ASetWithoutDocumentFindsNothingUnknown) {
    const AssetSet empty{};
    EXPECT_EQ(resolve_asset(empty, "/"), nullptr);
    EXPECT_EQ(resolve_asset(empty, "/jobs"), nullptr);
}

TEST(AssetContent, ServedBytesAreTheBuildOutputExactly) {
    for (const auto& asset : fixture_assets().assets) {
        SCOPED_TRACE(std::string(asset.key));
        const auto served = decompress_asset(asset);
        ASSERT_TRUE(served) << served.error();
        EXPECT_EQ(served->size(), asset.served_size);
        // The key starts with a slash, so it can be appended to the directory as it is.
        EXPECT_EQ(*served,
                  testing::read_file(std::string(NORVANTA_FIXTURE_PAGE) + std::string(asset.key)));
        // A stream may be up to 15 bytes longer than its content, which leaves room for overhead
        // on tiny files: 10 served bytes may take 25 compressed ones.
        EXPECT_LT(asset.compressed.size(), asset.served_size + 16);
    }
}

TEST(AssetContent, ModuleScriptHashMatchesTheServedScript) {
    const auto* script = find_asset_exact(fixture_assets(), "/assets/index-Fx1.js");
    ASSERT_NE(script, nullptr);
    const auto served = decompress_asset(*script);
    ASSERT_TRUE(served);
    ASSERT_EQ(fixture_assets().script_hashes.size(), 1u);
    EXPECT_EQ(fixture_assets().script_hashes[0], testing::sha256_source(*served));
    // 53 characters fit a quoted content security policy source: 7 for "sha256-", 44 for the
    // Base64 form of 32 bytes, and 2 quotes.
    EXPECT_EQ(fixture_assets().script_hashes[0].size(), 53u);
}

TEST(AssetContent, DamagedOrMisrecordedStreamsAreErrors) {
    const auto* real = find_asset_exact(fixture_assets(), "/index.html");
    ASSERT_NE(real, nullptr);
    // The first half of a real stream, so it begins well formed and only its end is missing.
    std::vector<std::uint8_t> cut(real->compressed.begin(),
                                  real->compressed.begin() + real->compressed.size() / 2);
    struct Row {
        const char* name;
        EmbeddedAsset asset;
    };
    // The two size rows keep the stream whole and record a size one byte off, so the size has to
    // be checked in both directions.
    const Row rows[] = {
        {"truncated stream", {"/index.html", "text/html", cut, real->served_size}},
        {"recorded size too small",
         {"/index.html", "text/html", real->compressed, real->served_size - 1}},
        {"recorded size too large",
         {"/index.html", "text/html", real->compressed, real->served_size + 1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto served = decompress_asset(row.asset);
        ASSERT_FALSE(served);
        EXPECT_EQ(served.error(), "embedded asset /index.html is damaged");
    }
}

// The application's own page, as this build embedded it.
TEST(ApplicationPage, EveryFileDecompressesAndTheDocumentFindsItsFiles) {
    const AssetSet& set = config::embedded_assets();
    const auto* document = find_asset_exact(set, "/index.html");
    ASSERT_NE(document, nullptr);
    // Compares pointers: both paths must give the very entry of the set, not one that looks like
    // it.
    EXPECT_EQ(resolve_asset(set, "/"), document);
    EXPECT_EQ(resolve_asset(set, "/jobs"), document);
    for (const auto& asset : set.assets) {
        SCOPED_TRACE(std::string(asset.key));
        const auto served = decompress_asset(asset);
        ASSERT_TRUE(served) << served.error();
        EXPECT_EQ(asset.content_type, content_type_for(asset.key));
    }
    const auto html = decompress_asset(*document);
    ASSERT_TRUE(html);
    // Group 1 is the path alone: src="/assets/a.js" gives /assets/a.js. The pattern itself
    // contains )", so the raw string needs the "re" delimiter to avoid ending there.
    const std::regex reference(R"re((?:src|href)="(/assets/[^"]+)")re");
    std::size_t scripts = 0;
    for (auto it = std::sregex_iterator(html->begin(), html->end(), reference);
         it != std::sregex_iterator(); ++it) {
        const std::string key = (*it)[1];
        const auto* file = find_asset_exact(set, key);
        ASSERT_NE(file, nullptr) << key;
        if (key.ends_with(".js")) {
            ++scripts;
            const auto script = decompress_asset(*file);
            ASSERT_TRUE(script);
            ASSERT_EQ(set.script_hashes.size(), 1u);
            // The recorded hash must belong to the script the document loads; a hash left from
            // another build of the script fails here.
            EXPECT_EQ(set.script_hashes[0], testing::sha256_source(*script));
        }
    }
    // Also catches a pattern that matches nothing, since the loop would then pass without checking
    // a file.
    EXPECT_EQ(scripts, 1u);
}

// The extension is compared whole: .jsx is not taken for .js and gets the same general type as a
// name without an extension.
TEST(ContentTypes, ByExtension) {
    const std::pair<const char*, const char*> rows[] = {
        {"/index.html", "text/html"},
        {"/a/b.js", "text/javascript"},
        {"/a/b.css", "text/css"},
        {"/icon.svg", "image/svg+xml"},
        {"/data.json", "application/json"},
        {"/blob", "application/octet-stream"},
        {"/x.jsx", "application/octet-stream"},
    };
    for (const auto& [path, type] : rows) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace norvanta::framework
