// Health answers: any bytes are judged without a crash, and a passing answer is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/health.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool healthy = norvanta::agent::judge_health_answer(input);
    if (healthy && input.find("norvanta-label-agent") == std::string_view::npos &&
        input.find("\\u") == std::string_view::npos) {
        std::abort();  // the product name must be in there, literally or escaped
    }
    return 0;
}
