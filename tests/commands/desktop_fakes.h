// Recorders standing in for the user's desktop: an `xdg-open` on PATH and a file manager on the
// session bus. Each records exactly the arguments it received.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace norvanta::testing {

using TempDir = ::norvanta::test::TempDir;

// Every invocation of a recorder script: its argument lists, in the order they were written.
using Invocations = std::vector<std::vector<std::string>>;

// Writes `text` to `file` (replacing it), with the given mode.
void write_file(const std::filesystem::path& file, const std::string& text,
                std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);

// Writes a /bin/sh script at `script` that records its arguments as one file per call in
// `record_dir` (NUL-separated: the count, then each argument) and exits with the status held in
// `status_file` (0 when that file is absent).
void write_recorder_script(const std::filesystem::path& script,
                           const std::filesystem::path& record_dir,
                           const std::filesystem::path& status_file);

// Reads the calls recorded in `record_dir`, oldest first.
[[nodiscard]] Invocations read_recorded_calls(const std::filesystem::path& record_dir);

// Waits until `record_dir` holds at least `count` calls or `limit_ms` passes; returns the calls.
[[nodiscard]] Invocations wait_for_recorded_calls(const std::filesystem::path& record_dir,
                                                  std::size_t count, int limit_ms = 10'000);

// A recording `xdg-open` placed first on PATH for the life of the object.
class FakeXdgOpen {
  public:
    FakeXdgOpen();
    ~FakeXdgOpen();
    // The exit status of later calls.
    void set_exit_status(int status);
    // Takes xdg-open off PATH (PATH then names only an empty folder) until restore_path().
    void hide_from_path();
    void restore_path();
    [[nodiscard]] Invocations calls() const;

  private:
    TempDir dir_;
    std::string saved_path_;
};

// A org.freedesktop.FileManager1 service on the session bus, served from a thread of its own
// over its own connection. Construction returns once the bus name is owned (or that failed: see
// ready()); destruction returns once the bus no longer lists an owner.
class FakeFileManager {
  public:
    struct Call {
        std::vector<std::string> uris;
        std::string startup_id;
    };
    // `fail`: every ShowItems answers with a D-Bus error.
    explicit FakeFileManager(bool fail = false);
    ~FakeFileManager();
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;
    // True when the service owns its bus name.
    [[nodiscard]] bool ready() const;
    [[nodiscard]] std::vector<Call> calls() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// True when the session bus lists an owner of `name`.
[[nodiscard]] bool bus_name_has_owner(const std::string& name);

}  // namespace norvanta::testing
