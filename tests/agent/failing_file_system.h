// A file system that passes every call to the real one, except the changing calls it was told
// to fail, which fail with an I/O error (or a text of the test's choice) before touching
// anything. As root, permissions block nothing, so this is how a test makes a chosen step fail.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "os/files.h"
#include "support/processes.h"

namespace norvanta::test {

class FailingFileSystem final : public os::FileSystem {
  public:
    // Calls that change the disk, numbered from 1 in the order they happen.
    std::set<int> fail_calls;
    // Calls that fail with the given text instead, such as a file held by another program.
    std::map<int, std::string> fail_texts;
    // "operation path" for each changing call, in order.
    std::vector<std::string> log;

    static std::string injected_text() { return io_error_text(); }

    bool exists(const std::filesystem::path& p) override { return real_.exists(p); }
    bool is_regular_file(const std::filesystem::path& p) override {
        return real_.is_regular_file(p);
    }
    Status create_directories(const std::filesystem::path& p) override {
        if (should_fail("create_directories", p)) return injected();
        return real_.create_directories(p);
    }
    Status copy_file_replace(const std::filesystem::path& from,
                             const std::filesystem::path& to) override {
        if (should_fail("copy_file_replace", from)) return injected();
        return real_.copy_file_replace(from, to);
    }
    Status remove_all(const std::filesystem::path& p) override {
        if (should_fail("remove_all", p)) return injected();
        return real_.remove_all(p);
    }
    Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (should_fail("rename", from)) return injected();
        return real_.rename(from, to);
    }
    Result<std::string> read_file(const std::filesystem::path& p, std::size_t max) override {
        return real_.read_file(p, max);
    }

  private:
    bool should_fail(const char* operation, const std::filesystem::path& p) {
        log.push_back(std::string(operation) + " " + p.string());
        const int call = static_cast<int>(log.size());
        return fail_calls.contains(call) || fail_texts.contains(call);
    }
    // The failure of the call just logged.
    std::unexpected<std::string> injected() const {
        auto chosen = fail_texts.find(static_cast<int>(log.size()));
        return std::unexpected(chosen != fail_texts.end() ? chosen->second : injected_text());
    }

    os::FileSystem& real_ = os::real_file_system();
};

}  // namespace norvanta::test
