// A command context over a temporary local data folder, with a recording xdg-open on PATH.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/process.h"
#include "commands/commands.h"
#include "desktop_fakes.h"
#include "os/files.h"
#include "os/paths.h"

namespace norvanta::testing {

// One readable line per outcome, so that table rows state results as plain text.
inline std::string outcome(const std::optional<Result<nlohmann::json>>& answer) {
    if (!answer) return "<not handled>";
    if (!*answer) return "error: " + answer->error();
    return (*answer)->dump();
}

// Every entry below `base`, as paths relative to it.
inline std::set<std::string> tree(const std::filesystem::path& base) {
    std::set<std::string> entries;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        entries.insert(std::filesystem::relative(it->path(), base).generic_string());
    }
    return entries;
}

// `relative` and each of its parents, as tree() lists them.
inline std::set<std::string> with_parents(const std::string& relative) {
    std::set<std::string> entries;
    for (std::filesystem::path p = relative; !p.empty(); p = p.parent_path()) {
        entries.insert(p.generic_string());
    }
    return entries;
}

class CommandFixture : public ::testing::Test {
  protected:
    // Spaces and URI-reserved characters in the path show that every path reaches its
    // consumer intact.
    std::filesystem::path data_home() const { return temp_.path() / "data home #%"; }
    std::filesystem::path root() const { return data_home() / "NorvantaAgent"; }
    std::filesystem::path runtime() const { return root() / "data" / "runtime"; }

    std::optional<Result<nlohmann::json>> dispatch(std::string_view name,
                                                   const nlohmann::json& args) {
        return commands::dispatch_command(context_, name, args);
    }
    std::string run(std::string_view name, const nlohmann::json& args) {
        return outcome(dispatch(name, args));
    }

    TempDir temp_;
    os::FixedPaths paths_{data_home(), temp_.path() / "resources"};
    agent::AgentProcess agent_;
    commands::CommandContext context_{paths_, agent_, os::real_file_system()};
    FakeXdgOpen opener_;
};

}  // namespace norvanta::testing
