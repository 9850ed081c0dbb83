/*
 * Pins the values configured into the application: what the access policy grants, the identity and
 * main window, the updater settings and the package data. The literals repeat the configuration,
 * so an intended change there needs the same change here. Values that differ by platform go
 * through this_platform, which picks a row by the updater's target, so a new target needs a row
 * before the tests that use it can pass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/icon.h"

namespace norvanta::config {
namespace {

// What a build for each platform carries together: the release target, the origin its web view
// serves the page from, and the installer kinds it may be delivered with. The updater's target
// names the row; the rest of the row must match it.
struct PlatformRow {
    const char* target;
    const char* origin;
    std::vector<std::string> bundle_types;
};

// Returns null for a target without a row, so callers assert before using it. The rows are static
// because a pointer to one of them is returned.
const PlatformRow* this_platform() {
    static const PlatformRow rows[] = {
        {"linux", "norvanta://localhost", {"run", "deb"}},
        {"windows", "http://norvanta.localhost", {"nsis"}},
    };
    const auto target = updater_settings().target;
    for (const auto& row : rows) {
        if (target == row.target) return &row;
    }
    return nullptr;
}

// Group and operation match exactly, case included: process.exit is granted, process.Exit and
// Process.exit are not. An unknown or empty group is simply refused.
TEST(AccessPolicy, GrantsExactlyTheImplementedOperationsOfItsGroups) {
    struct Row {
        const char* group;
        const char* operation;
        bool allowed;
    };
    const Row rows[] = {
        {"application", "version", true},     {"process", "exit", true},
        {"process", "restart", true},         {"resources", "close", true},
        {"updater", "check", true},           {"updater", "download", true},
        {"updater", "install", true},         {"updater", "download_and_install", true},
        {"updater", "automatic_check", true}, {"page", "report_state", true},
        {"page", "take_state", true},         {"page", "release", false},
        {"windows", "show", false},           {"windows", "hide", false},
        {"windows", "close", false},          {"application", "name", false},
        {"process", "Exit", false},           {"Process", "exit", false},
        {"shell", "open_url", false},         {"", "version", false},
    };
    const auto policy = access_policy();
    for (const auto& row : rows) {
        EXPECT_EQ(policy.allows(row.group, row.operation), row.allowed)
            << row.group << "." << row.operation;
    }
}

TEST(AccessPolicy, HoldsOnlyGroupsThatGrantSomething) {
    const auto policy = access_policy();
    std::vector<std::string> groups;
    for (const auto& [group, operations] : policy.granted) {
        groups.push_back(group);
        EXPECT_FALSE(operations.empty()) << group;
    }
    // Compared as a sequence, so this relies on granted being walked in alphabetical order. A new
    // group has to be entered at its sorted place.
    EXPECT_EQ(groups,
              (std::vector<std::string>{"application", "page", "process", "resources", "updater"}));
}

TEST(AppConfig, IdentityAndMainWindow) {
    const auto config = app_config();
    EXPECT_EQ(config.identity.product_name, "Norvanta Labels Agent");
    // Compared with app_version() and not with a literal, so a new version needs no change here.
    EXPECT_EQ(config.identity.version, app_version());
    EXPECT_EQ(config.identity.identifier, "it.norvanta.labels.agent");
    const PlatformRow* platform = this_platform();
    ASSERT_NE(platform, nullptr) << updater_settings().target;
    EXPECT_EQ(config.origin(), platform->origin);
    // Has to stop the test on failure, since front() on an empty list is undefined.
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Norvanta Labels Agent");
    EXPECT_EQ(main.width, 560);
    EXPECT_EQ(main.height, 720);
    EXPECT_EQ(main.page, "index.html");
    EXPECT_TRUE(main.resizable);
    EXPECT_TRUE(main.create_at_startup);
    EXPECT_EQ(config.icon_size, 256);
    // Four bytes for each pixel: 256 x 256 x 4 = 262144.
    EXPECT_EQ(config.icon_rgba.size(), 256u * 256u * 4u);
    // Equal addresses show that the configuration refers to the embedded pixels and holds no copy
    // of them.
    EXPECT_EQ(config.icon_rgba.data(), app_icon_rgba().data());
}

TEST(AppConfig, UpdaterSettings) {
    const auto updater = updater_settings();
    // A build configured without a release server has no endpoint at all.
    if (!updater.endpoints.empty()) {
        ASSERT_EQ(updater.endpoints.size(), 1u);
        const std::string endpoint = updater.endpoints[0];
        EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
        // The double braces are literal text: the setting still carries both placeholders,
        // unfilled.
        EXPECT_TRUE(endpoint.ends_with("/latest/{{target}}-{{arch}}.json")) << endpoint;
    }
    EXPECT_EQ(updater.install_mode, norvanta::updater::InstallMode::Passive);
    const PlatformRow* platform = this_platform();
    ASSERT_NE(platform, nullptr) << updater.target;
    EXPECT_EQ(updater.arch, "x86_64");
    // The target alone does not fix the installer kind: a linux build may be "run" or "deb", but
    // "nsis" would fail there.
    EXPECT_NE(std::find(platform->bundle_types.begin(), platform->bundle_types.end(),
                        updater.bundle_type),
              platform->bundle_types.end())
        << updater.bundle_type;
}

TEST(PackageInfo, Values) {
    const auto info = package_info();
    EXPECT_EQ(info.name, "Norvanta Labels Agent");
    EXPECT_EQ(info.author, "Norvanta");
    EXPECT_EQ(info.description, "Norvanta Labels Agent desktop shell");
    EXPECT_EQ(info.package_name, "norvanta-label-agent-desktop");
    // AppConfig's identity is held to the same function, so the two versions cannot drift apart
    // unnoticed.
    EXPECT_EQ(info.version, app_version());
}

}  // namespace
}  // namespace norvanta::config
