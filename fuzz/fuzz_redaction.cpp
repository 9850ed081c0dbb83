// Redaction of log text: any bytes are redacted without a crash, and no line is lost or made:
// a line of the report is still the line of the file it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string output = norvanta::commands::redact_text(input);
    if (std::count(input.begin(), input.end(), '\n') !=
        std::count(output.begin(), output.end(), '\n')) {
        std::abort();
    }
    return 0;
}
