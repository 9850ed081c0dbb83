// Measuring the storage folders and removing expired local files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs.h"
#include "paths.h"

namespace norvanta::refagent {

// How long files are kept, in days.
struct RetentionPolicy {
    int job_days = 30;
    int log_days = 14;
};

struct StorageUsage {
    std::string kind;
    std::uintmax_t bytes = 0;
    std::uintmax_t files = 0;
};

// The size and file count of every storage folder, in the agent's folder order. A missing
// folder counts as empty.
[[nodiscard]] std::vector<StorageUsage> measure_storage(const AgentPaths& paths);

struct MaintenanceReport {
    bool dry_run = true;
    std::size_t removed = 0;  // files plus job records
    std::size_t removed_jobs = 0;
    std::uintmax_t reclaimed_bytes = 0;
    std::vector<std::string> errors;
    std::string finished_at;
};

// Finds what the policy lets go and, unless `dry_run`, removes it:
//  - finished, synchronised jobs older than `job_days`, with their PDF and SVG;
//  - other files in pdfs, svgs, cache and pictures not modified for `job_days`, except the files
//    of jobs that are kept;
//  - log files not modified for `log_days`, except `current_log`.
// Updates and backups are left alone. A dry run removes nothing and reports the same figures.
[[nodiscard]] MaintenanceReport run_maintenance(const AgentPaths& paths,
                                                const RetentionPolicy& policy, JobStore& jobs,
                                                const std::filesystem::path& current_log,
                                                bool dry_run,
                                                std::chrono::system_clock::time_point now);

[[nodiscard]] nlohmann::ordered_json report_to_json(const MaintenanceReport& report);

// The last clean-up, kept in the data directory so it survives restarts.
class MaintenanceHistory {
  public:
    explicit MaintenanceHistory(std::filesystem::path file) : file_(std::move(file)) {}
    void load();
    [[nodiscard]] Status record(const MaintenanceReport& report);
    [[nodiscard]] std::optional<nlohmann::ordered_json> last_run() const;

  private:
    std::filesystem::path file_;
    std::optional<nlohmann::ordered_json> last_;
    mutable std::mutex mutex_;
};

}  // namespace norvanta::refagent
