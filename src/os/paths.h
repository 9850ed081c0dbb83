// Known folders of the user and of this installation.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "os/error.h"

namespace norvanta::os {

// Resolves the folders the shell builds its paths on. Tests substitute their own.
class KnownPaths {
  public:
    virtual ~KnownPaths() = default;
    // The user's local application data folder: $XDG_DATA_HOME, else $HOME/.local/share,
    // else the password database's home joined with .local/share; "unknown path" otherwise.
    [[nodiscard]] virtual Result<std::filesystem::path> local_data_dir() const = 0;
    // The folder holding the running executable; "unknown path" when it cannot be read.
    [[nodiscard]] virtual Result<std::filesystem::path> resource_dir() const = 0;
    // Where files the user asked to save go: the first existing folder of the user's Downloads
    // folder, the Desktop and the home folder; "unknown path" when none can be resolved.
    [[nodiscard]] virtual Result<std::filesystem::path> downloads_dir() const = 0;
};

// The folder a user-dirs.dirs file (as xdg-user-dirs writes it) names for `name` ("DOWNLOAD",
// "DESKTOP"): the last XDG_<name>_DIR line, with a leading "$HOME" replaced by `home`. Nothing
// when the file names none, names a relative path, or names the home folder itself (which is
// how a user switches a folder off). Pure.
[[nodiscard]] std::optional<std::filesystem::path> user_dir_from_config(
    std::string_view config, std::string_view name, const std::filesystem::path& home);

// The real resolver of this platform.
[[nodiscard]] const KnownPaths& system_paths();

// The absolute path of the running program's file. After an update replaced that file, this is
// still its path, where the new program now lives. "unknown path" when it cannot be read.
[[nodiscard]] Result<std::filesystem::path> current_executable();

// Fixed folders, for tests and tools.
class FixedPaths final : public KnownPaths {
  public:
    FixedPaths(std::filesystem::path local_data, std::filesystem::path resources,
               std::filesystem::path downloads = {})
        : local_data_(std::move(local_data)),
          resources_(std::move(resources)),
          downloads_(std::move(downloads)) {}
    Result<std::filesystem::path> local_data_dir() const override {
        if (local_data_.empty()) return std::unexpected(std::string("unknown path"));
        return local_data_;
    }
    Result<std::filesystem::path> resource_dir() const override {
        if (resources_.empty()) return std::unexpected(std::string("unknown path"));
        return resources_;
    }
    Result<std::filesystem::path> downloads_dir() const override {
        if (downloads_.empty()) return std::unexpected(std::string("unknown path"));
        return downloads_;
    }

  private:
    std::filesystem::path local_data_;
    std::filesystem::path resources_;
    std::filesystem::path downloads_;
};

}  // namespace norvanta::os
