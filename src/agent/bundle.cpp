/*
 * Locates the install root and the source bundle, reads a bundle's version from JSON and decides
 * whether one version follows another. Reading yields nothing for a bad file, while parsing a
 * version text reports no error: a number it cannot read counts as 0. The comparison parses both
 * texts and goes from major to patch, then to the pre-release tag.
 */
#include "agent/bundle.h"

#include <charconv>

#include "agent/json_text.h"
#include "agent/utf8.h"

namespace norvanta::agent {
namespace {

// One piece of the version core: digits with an optional leading "+", anything else is 0.
std::uint64_t parse_number(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0;
    std::uint64_t value = 0;
    const char* end = piece.data() + piece.size();
    auto [ptr, ec] = std::from_chars(piece.data(), end, value, 10);
    // "3x" stops before the end and an overflowing number sets `ec`; both give 0, not a partial
    // value.
    if (ec != std::errc() || ptr != end) return 0;
    return value;
}

}  // namespace

Result<std::filesystem::path> agent_install_root(const os::KnownPaths& paths) {
    auto base = paths.local_data_dir();
    if (!base) return std::unexpected(base.error());
    return *base / INSTALL_ROOT_NAME;
}

Result<std::filesystem::path> source_bundle_dir(const os::KnownPaths& paths) {
    auto resources = paths.resource_dir();
    if (!resources) return std::unexpected(resources.error());
    return *resources / "backend";
}

std::optional<std::string> read_bundle_version(const std::filesystem::path& file,
                                               os::FileSystem& fs) {
    auto text = fs.read_file(file, VERSION_FILE_CAP);
    if (!text) return std::nullopt;
    return bundle_version_from_json(*text);
}

std::optional<std::string> bundle_version_from_json(std::string_view text) {
    auto document = parse_one_json_value(text);
    if (!document || !document->is_object()) return std::nullopt;
    auto version = document->find("version");
    if (version == document->end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

BundleVersion parse_bundle_version(std::string_view text) {
    text = utf8::trim(text);
    // Every leading "v"/"V" goes ("vV2.0" is 2.0); white space after them stays and spoils the
    // number.
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);

    BundleVersion version;
    std::string_view core = text;
    // Only the first hyphen splits: "1.2.0-beta-2" has the tag "beta-2". A bare trailing hyphen
    // leaves no tag, so "1.2.0-" equals "1.2.0".
    if (auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
        core = text.substr(0, hyphen);
        std::string_view tag = text.substr(hyphen + 1);
        if (!tag.empty()) version.pre_release = std::string(tag);
    }

    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    // Missing pieces keep their 0, so "2.5" is 2.5.0; a fourth piece is ignored.
    for (std::uint64_t* field : fields) {
        auto dot = core.find('.');
        *field = parse_number(core.substr(0, dot));
        if (dot == std::string_view::npos) break;
        core.remove_prefix(dot + 1);
    }
    return version;
}

bool bundle_version_is_newer(std::string_view installed, std::string_view source) {
    const BundleVersion a = parse_bundle_version(installed);
    const BundleVersion b = parse_bundle_version(source);
    if (a.major != b.major) return b.major > a.major;
    if (a.minor != b.minor) return b.minor > a.minor;
    if (a.patch != b.patch) return b.patch > a.patch;
    // The numbers are equal from here on. An installed release is not replaced by itself or by its
    // own pre-release: 1.2.0 stays when the source is 1.2.0-beta.
    if (!a.pre_release) return false;
    if (!b.pre_release) return true;  // a release follows its own pre-releases
    // Byte order, a proper prefix first: "beta.9" follows "beta.10".
    return std::string_view(*a.pre_release) < std::string_view(*b.pre_release);
}

}  // namespace norvanta::agent
