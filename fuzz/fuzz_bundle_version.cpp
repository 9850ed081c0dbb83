// Version texts: parsing never fails, and the order is a strict weak order on what it parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/bundle.h"

using norvanta::agent::bundle_version_is_newer;
using norvanta::agent::parse_bundle_version;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Two texts, split at the first NUL (or the whole input twice).
    auto split = input.find('\0');
    std::string_view a = input.substr(0, split);
    std::string_view b = split == std::string_view::npos ? input : input.substr(split + 1);

    const auto pa = parse_bundle_version(a);
    const auto pb = parse_bundle_version(b);
    if (pa.pre_release && pa.pre_release->empty()) std::abort();  // an empty tag is no tag

    const bool ab = bundle_version_is_newer(a, b);
    const bool ba = bundle_version_is_newer(b, a);
    if (ab && ba) std::abort();                       // asymmetric
    if (bundle_version_is_newer(a, a)) std::abort();  // irreflexive
    if (pa == pb && (ab || ba)) std::abort();         // equal parses are equal in order
    return 0;
}
