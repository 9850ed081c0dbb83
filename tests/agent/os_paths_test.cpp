/*
 * Checks how the per-user data folder is chosen and that the resource folder is the one holding
 * the running test program. The data folder cases rewrite XDG_DATA_HOME and HOME, which belong to
 * the whole process, so ScopedEnv restores them after each row.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "os/paths.h"

namespace norvanta::os {
namespace {

// Sets or unsets a variable for one scope and puts the old value back afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied at once, since the pointer from getenv may go stale with the next setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name must outlive this object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

// Reads the account's home without looking at HOME, and gives an empty string when there is no
// entry.
std::string password_home() {
    passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

struct LocalDataRow {
    const char* name;
    const char* xdg;
    const char* home;
    std::string expected;
};

TEST(KnownPaths, LocalDataFolder) {
    const LocalDataRow rows[] = {
        {"xdg wins", "/data/xdg", "/home/u", "/data/xdg"},
        {"home when xdg unset", nullptr, "/home/u", "/home/u/.local/share"},
        {"home when xdg empty", "", "/home/u", "/home/u/.local/share"},
        {"relative xdg ignored", "relative/xdg", "/home/u", "/home/u/.local/share"},
        {"password database last", nullptr, nullptr, password_home() + "/.local/share"},
        {"empty home ignored", nullptr, "", password_home() + "/.local/share"},
    };
    for (const LocalDataRow& row : rows) {
        // A null value unsets the variable and "" sets it empty; the rows expect both to fall
        // through to the next source.
        ScopedEnv xdg("XDG_DATA_HOME", row.xdg);
        ScopedEnv home("HOME", row.home);
        EXPECT_EQ(system_paths().local_data_dir().value(), row.expected) << row.name;
    }
}

TEST(KnownPaths, ResourceDirHoldsThisExecutable) {
    auto dir = system_paths().resource_dir();
    ASSERT_TRUE(dir);
    EXPECT_TRUE(std::filesystem::exists(*dir / "norvanta_agent_tests")) << *dir;
}

TEST(KnownPaths, FixedPathsReportUnknown) {
    FixedPaths none("", "");
    EXPECT_EQ(none.local_data_dir().error(), "unknown path");
    EXPECT_EQ(none.resource_dir().error(), "unknown path");
}

}  // namespace
}  // namespace norvanta::os
