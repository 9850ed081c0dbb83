// version.json contents: any bytes give a version or nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto version = norvanta::agent::bundle_version_from_json(input);
    if (version) (void)norvanta::agent::parse_bundle_version(*version);
    return 0;
}
