// The machine's update policy as the shell reads it at start.
#include <gtest/gtest.h>

#include <ostream>

#include "updater/updater.h"

namespace norvanta::updater {
namespace {

struct PolicyCase {
    const char* name;
    Result<std::optional<std::string>> setting;
    bool off;
    const char* description;
};

const PolicyCase POLICY_CASES[] = {
    {"none", std::optional<std::string>{}, false, "Update policy: none set at here"},
    {"auto", std::optional<std::string>{"auto"}, false, "Update policy: auto, from here"},
    {"auto_any_case", std::optional<std::string>{"AUTO"}, false, "Update policy: auto, from here"},
    {"off", std::optional<std::string>{"off"}, true,
     "Update policy: off, from here; updates are managed"},
    {"off_any_case", std::optional<std::string>{"Off"}, true,
     "Update policy: off, from here; updates are managed"},
    // The administrator set something: updating against it could not be taken back.
    {"unknown_value", std::optional<std::string>{"manual"}, true,
     "Update policy: unknown value \"manual\" at here; updates are off"},
    {"empty_value", std::optional<std::string>{""}, true,
     "Update policy: unknown value \"\" at here; updates are off"},
    {"unreadable", std::unexpected(std::string("here is not a JSON object")), true,
     "Update policy unreadable, updates are off: here is not a JSON object"},
};

// Named in the test list by its row, not by its bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) {
    *os << c.name;
}

class Policy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Policy, DecidesAndSaysWhy) {
    const auto& c = GetParam();
    const UpdatePolicy policy = update_policy_from(c.setting, "here");
    EXPECT_EQ(policy.off, c.off);
    EXPECT_EQ(policy.description, c.description);
}

INSTANTIATE_TEST_SUITE_P(UpdatePolicy, Policy, ::testing::ValuesIn(POLICY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvanta::updater
