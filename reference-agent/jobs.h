// The local print jobs: their records in the data directory and their PDF and SVG files.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/error.h"
#include "paths.h"

namespace norvanta::refagent {

struct Job {
    std::string id;
    std::string state;
    bool synced = false;
    std::string template_name;
    std::string template_id;
    std::string printer;
    int requested_copies = 1;
    int copies = 1;
    std::string date;  // ISO 8601 UTC
    std::string reason;
};

// A finished job ("done", "error" or "print_error", any case) that the server already has may
// be deleted locally; any other job would lose work or history.
[[nodiscard]] bool is_deletable(const Job& job);

// Why a deletion was refused, with the HTTP status that says so.
struct JobDeleteError {
    int status;
    std::string message;
};

class JobStore {
  public:
    explicit JobStore(AgentPaths paths) : paths_(std::move(paths)) {}

    // Reads the job records. On the first start (no records yet) makes the demo jobs with their
    // PDF and SVG files. Records that cannot be read are set aside and the demo jobs made anew.
    // Returns a note for the log, or empty.
    [[nodiscard]] Result<std::string> load_or_create_demo(
        std::chrono::system_clock::time_point now);

    // Reads the records again from the file, e.g. after another program changed them.
    [[nodiscard]] Status reload();

    // One page of jobs, newest first, as the API shows them.
    [[nodiscard]] nlohmann::ordered_json page(int page, int page_size) const;

    [[nodiscard]] std::vector<Job> snapshot() const;

    // Deletes the listed jobs and their files, all or none: an unknown id or a job that is not
    // deletable refuses the whole request. Returns the deleted ids.
    [[nodiscard]] std::expected<std::vector<std::string>, JobDeleteError> delete_local(
        const std::vector<std::string>& ids);

    // Drops the records of the given jobs (their files are the caller's).
    [[nodiscard]] Status forget(const std::set<std::string>& ids);

  private:
    [[nodiscard]] Status save_locked() const;
    [[nodiscard]] nlohmann::ordered_json to_api(const Job& job) const;

    AgentPaths paths_;
    std::vector<Job> jobs_;
    mutable std::mutex mutex_;
};

}  // namespace norvanta::refagent
