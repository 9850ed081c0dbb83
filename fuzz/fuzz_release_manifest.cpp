// Release manifests from the update endpoint: any body gives a manifest or an error, never a
// crash, and a manifest always yields a platform entry or an error for the usual keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The date check also sees texts that no JSON parser has vetted.
    (void)norvanta::updater::is_rfc3339_date_time(input);

    // Read as the updater reads it: depth-limited, and then copied and dumped as the page's
    // rawJson is, which recursion over a deep tree would not survive.
    auto body = norvanta::updater::read_manifest_json(input, "https://h/m.json");
    if (!body) {
        if (body.error().empty()) std::abort();
        return 0;
    }
    const nlohmann::json copy = *body;
    (void)copy.dump();
    auto manifest = norvanta::updater::parse_manifest(std::move(*body));
    if (!manifest) {
        if (manifest.error().empty()) std::abort();  // a refusal always says why
        return 0;
    }
    if (!manifest->platforms && !manifest->any_platform) std::abort();
    const norvanta::updater::TemplateValues values{manifest->version_text, "linux", "x86_64",
                                                   "run"};
    (void)norvanta::updater::choose_platform(*manifest, norvanta::updater::platform_keys(values));
    (void)norvanta::updater::choose_platform(*manifest, {"linux-x86_64"});
    // Texts from the manifest end up in endpoint templates too.
    (void)norvanta::updater::fill_endpoint_template(input, values);
    return 0;
}
