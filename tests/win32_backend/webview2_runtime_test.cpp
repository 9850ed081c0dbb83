// The real WebView2 adapter on a machine without the WebView2 runtime (Wine has none): start-up
// fails at once with a reason the shell reports before it starts anything; no dialog waits.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "framework/backend.h"
#include "framework/win32/win32_backend.h"

namespace norvanta::framework::backend {
namespace {

TEST(WebView2Runtime, MissingRuntimeFailsStartWithTheReason) {
    Settings settings;
    settings.program_id = "it.norvanta.runtime.test";
    settings.display_name = "Runtime Test";
    auto started = start(std::move(settings), Hooks{});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "the Microsoft Edge WebView2 runtime is not installed");
}

}  // namespace
}  // namespace norvanta::framework::backend
