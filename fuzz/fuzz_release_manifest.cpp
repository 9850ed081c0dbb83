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

    auto body = nlohmann::json::parse(input, nullptr, false);
    if (body.is_discarded()) return 0;
    auto manifest = norvanta::updater::parse_manifest(body);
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
