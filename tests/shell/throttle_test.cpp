// The gate in front of a later copy's requests to show the window.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "shell/shell.h"

namespace norvanta::shell {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, LetsOneEventThroughPerGap) {
    struct Row {
        const char* name;
        std::vector<std::chrono::milliseconds> at;  // since the first event
        std::vector<bool> allowed;
    };
    const std::vector<Row> rows = {
        {"one", {0ms}, {true}},
        {"a burst", {0ms, 1ms, 500ms, 999ms}, {true, false, false, false}},
        {"exactly a gap apart", {0ms, 1000ms, 2000ms}, {true, true, true}},
        // A refused event does not push the next opening back.
        {"steady flood",
         {0ms, 400ms, 800ms, 1200ms, 1600ms, 2000ms, 2400ms},
         {true, false, false, true, false, false, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Throttle throttle(ACTIVATION_GAP);
        const auto start = Throttle::clock::now();
        std::vector<bool> allowed;
        for (auto at : row.at) allowed.push_back(throttle.allow(start + at));
        EXPECT_EQ(allowed, row.allowed);
    }
}

TEST(Throttle, AFloodOfThreeThousandCallsPassesOncePerSecond) {
    Throttle throttle(ACTIVATION_GAP);
    const auto start = Throttle::clock::now();
    int passed = 0;
    // 3000 calls spread over 5.8 s, as a client on the bus can make them.
    for (int i = 0; i < 3000; ++i) {
        if (throttle.allow(start + std::chrono::microseconds(i * 5800000LL / 3000))) ++passed;
    }
    EXPECT_EQ(passed, 6);
}

}  // namespace
}  // namespace norvanta::shell
