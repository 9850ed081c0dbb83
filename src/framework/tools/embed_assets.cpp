// Build-time tool: compresses every file of the page's build output with Brotli into a C++
// source file holding the read-only asset table, and records the script-src hash source of
// each module script the document loads.
//
//   embed_assets <dist-dir> <out.cpp> <namespace> <function>
//
// Besides <out.cpp> it writes <out.cpp>.sizes.tsv (key, served bytes, stored bytes) for the
// benchmark's table.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/assets.h"
#include "framework/text.h"

namespace fs = std::filesystem;
using norvanta::framework::fill;

namespace {

struct Entry {
    std::string key;
    std::string content_type;
    std::string served;
    std::vector<std::uint8_t> compressed;
};

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::vector<std::uint8_t>> brotli(const std::string& data) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                               &size, out.data())) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// "'sha256-<Base64 of the SHA-256 digest>'", as a script-src source expression.
std::string hash_source(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return fill("'sha256-{}'", b64);
}

// The src of every <script type="module" src="…"> in the document, in document order.
std::vector<std::string> module_script_sources(const std::string& html) {
    static const std::regex tag(R"(<script\b([^>]*)>)", std::regex::icase);
    static const std::regex module_type(R"(\btype\s*=\s*["']?module["']?)", std::regex::icase);
    static const std::regex src(R"(\bsrc\s*=\s*["']([^"']+)["'])", std::regex::icase);
    std::vector<std::string> sources;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), tag);
         it != std::sregex_iterator(); ++it) {
        const std::string attributes = (*it)[1];
        std::smatch m;
        if (std::regex_search(attributes, module_type) && std::regex_search(attributes, m, src)) {
            sources.push_back(m[1]);
        }
    }
    return sources;
}

std::string hex_byte(std::uint8_t byte) {
    static constexpr char digits[] = "0123456789abcdef";
    return {' ', '0', 'x', digits[byte >> 4], digits[byte & 0xf], ','};
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

int fail(const std::string& message) {
    std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return fail("usage: embed_assets <dist-dir> <out.cpp> <namespace> <function>");
    if (sodium_init() < 0) return fail("libsodium could not start");
    const fs::path dist = argv[1];
    const fs::path out_path = argv[2];
    const std::string name_space = argv[3];
    const std::string function = argv[4];

    std::error_code ec;
    if (!fs::is_directory(dist, ec)) return fail(fill("{} is no directory", dist.string()));
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    if (ec) return fail(fill("cannot list {}: {}", dist.string(), ec.message()));
    std::ranges::sort(files);

    std::vector<Entry> entries;
    for (const auto& file : files) {
        Entry entry;
        entry.key = "/" + fs::relative(file, dist).generic_string();
        entry.content_type = norvanta::framework::content_type_for(entry.key);
        auto data = read_whole(file);
        if (!data) return fail(fill("cannot read {}", file.string()));
        entry.served = std::move(*data);
        auto compressed = brotli(entry.served);
        if (!compressed) return fail(fill("cannot compress {}", file.string()));
        entry.compressed = std::move(*compressed);
        entries.push_back(std::move(entry));
    }

    std::vector<std::string> hashes;
    const auto index = std::ranges::find(entries, std::string("/index.html"), &Entry::key);
    if (index != entries.end()) {
        for (std::string source : module_script_sources(index->served)) {
            if (!source.starts_with('/')) source = "/" + source;
            const auto script = std::ranges::find(entries, source, &Entry::key);
            if (script == entries.end()) {
                return fail(fill("index.html loads {}, which the build did not produce", source));
            }
            hashes.push_back(hash_source(script->served));
        }
    }

    std::ostringstream cpp;
    cpp << "// Generated by embed_assets from the page's build output. Do not edit.\n"
        << "#include <array>\n#include <cstdint>\n#include <string_view>\n\n"
        << "#include \"framework/assets.h\"\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        cpp << "constexpr std::uint8_t asset_" << i << "[] = {";
        for (std::size_t b = 0; b < entries[i].compressed.size(); ++b) {
            if (b % 16 == 0) cpp << "\n   ";
            cpp << hex_byte(entries[i].compressed[b]);
        }
        cpp << "\n};\n\n";
    }
    cpp << "constexpr std::array<norvanta::framework::EmbeddedAsset, " << entries.size()
        << "> assets = {{\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        cpp << "    {" << cpp_string(entries[i].key) << ", " << cpp_string(entries[i].content_type)
            << ", asset_" << i << ", " << entries[i].served.size() << "},\n";
    }
    cpp << "}};\n\nconstexpr std::array<std::string_view, " << hashes.size() << "> hashes = {{\n";
    for (const auto& hash : hashes) cpp << "    " << cpp_string(hash) << ",\n";
    cpp << "}};\n\n}  // namespace\n\nnamespace " << name_space << " {\n\n"
        << "const norvanta::framework::AssetSet& " << function << "() {\n"
        << "    static const norvanta::framework::AssetSet set{assets, hashes};\n"
        << "    return set;\n}\n\n}  // namespace " << name_space << "\n";

    std::ostringstream sizes;
    for (const auto& entry : entries) {
        sizes << entry.key << '\t' << entry.served.size() << '\t' << entry.compressed.size()
              << '\n';
    }

    // Write beside the target and rename, so that an interrupted build leaves no half file.
    for (const auto& [path, text] :
         {std::pair{out_path, cpp.str()},
          std::pair{fs::path(out_path.string() + ".sizes.tsv"), sizes.str()}}) {
        const fs::path temp = path.string() + ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush()) return fail(fill("cannot write {}", temp.string()));
        }
        fs::rename(temp, path, ec);
        if (ec) return fail(fill("cannot write {}: {}", path.string(), ec.message()));
    }
    return 0;
}
