/*
 * Measures the agent's storage folders and deletes what has outlived its retention period. A run
 * first sorts the job records into expired and kept ones, then walks the folders to pick files
 * against those two groups, and only then deletes: records first, files after. A dry run stops
 * after picking and counts what it found. A finished run can be turned into JSON, or condensed
 * into a small history file whose last entry is shared between threads under a lock.
 */
#include "maintenance.h"

#include <set>
#include <system_error>

#include "files.h"

namespace norvanta::refagent {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// The size is noted during the walk because it can no longer be asked for once the file is gone.
struct Candidate {
    fs::path file;
    std::uintmax_t bytes;
};

// Regular files below `dir` (links are not followed), with their size and modification time.
template <class Visit>
void each_file(const fs::path& dir, Visit visit) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    // A folder that cannot be opened leaves `ec` set, so the loop never starts and the folder
    // counts as empty. An error while advancing ends the walk, but files already visited still
    // count.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        // The first test follows a link to its target, so a link to a regular file passes it and
        // needs the second. The separate `entry_ec` lets one unreadable entry be skipped without
        // ending the walk.
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        auto size = it->file_size(entry_ec);
        if (entry_ec) continue;
        auto mtime = it->last_write_time(entry_ec);
        if (entry_ec) continue;
        visit(it->path(), size, mtime);
    }
}

// The file clock may count from another epoch than the system clock, so the age is carried over
// instead of the value: a time 30 days ago becomes the file clock's now minus 30 days.
fs::file_time_type file_clock_time(std::chrono::system_clock::time_point time) {
    return fs::file_time_type::clock::now() - (std::chrono::system_clock::now() - time);
}

}  // namespace

std::vector<StorageUsage> measure_storage(const AgentPaths& paths) {
    std::vector<StorageUsage> usage;
    for (const auto& folder : storage_folders(paths)) {
        StorageUsage entry{folder.kind, 0, 0};
        each_file(folder.path, [&](const fs::path&, std::uintmax_t size, fs::file_time_type) {
            entry.bytes += size;
            ++entry.files;
        });
        usage.push_back(std::move(entry));
    }
    return usage;
}

MaintenanceReport run_maintenance(const AgentPaths& paths, const RetentionPolicy& policy,
                                  JobStore& jobs, const fs::path& current_log, bool dry_run,
                                  std::chrono::system_clock::time_point now) {
    MaintenanceReport report;
    report.dry_run = dry_run;
    auto job_cutoff = now - std::chrono::days(policy.job_days);
    auto log_cutoff = now - std::chrono::days(policy.log_days);
    // Job dates are ISO 8601 UTC texts of one shape, so they order as texts.
    std::string job_cutoff_text = format_utc_timestamp(job_cutoff);

    std::set<std::string> expired_jobs;
    std::set<fs::path> kept_files;
    std::set<fs::path> expired_files;
    for (const auto& job : jobs.snapshot()) {
        // An empty date sorts before every other text and would look like the oldest job, so it is
        // ruled out and such a job is kept. A job dated exactly at the cutoff also stays.
        bool expired = is_deletable(job) && !job.date.empty() && job.date < job_cutoff_text;
        // Both paths are entered whether or not the files exist. They match the walked paths
        // because `storage_folders` builds the pdfs and svgs folders from the same runtime
        // directory.
        auto& into = expired ? expired_files : kept_files;
        into.insert(paths.pdf_of(job.id));
        into.insert(paths.svg_of(job.id));
        if (expired) expired_jobs.insert(job.id);
    }

    std::vector<Candidate> candidates;
    auto job_file_time = file_clock_time(job_cutoff);
    auto log_file_time = file_clock_time(log_cutoff);
    for (const auto& folder : storage_folders(paths)) {
        bool job_folder = folder.kind == "pdfs" || folder.kind == "svgs" ||
                          folder.kind == "cache" || folder.kind == "pictures";
        bool log_folder = folder.kind == "logs";
        if (!job_folder && !log_folder) continue;
        each_file(folder.path,
                  [&](const fs::path& file, std::uintmax_t size, fs::file_time_type mtime) {
                      bool take = false;
                      if (log_folder) {
                          // The paths are compared as spelled, so `current_log` must be written
                          // the way the walk of the logs folder yields it.
                          take = mtime < log_file_time && file != current_log;
                      } else if (expired_files.contains(file)) {
                          take = true;
                      } else {
                          // A file of no known job must also be old. With 30 days, one modified 10
                          // days ago stays and one modified 31 days ago goes, so a file just
                          // written for a job not yet in the snapshot survives.
                          take = !kept_files.contains(file) && mtime < job_file_time;
                      }
                      if (take) candidates.push_back({file, size});
                  });
    }

    if (dry_run) {
        // Records count as well as files: one expired job with its PDF and SVG gives 3.
        report.removed = candidates.size() + expired_jobs.size();
        report.removed_jobs = expired_jobs.size();
        for (const auto& candidate : candidates) report.reclaimed_bytes += candidate.bytes;
    } else {
        // Records go before files, so a failure here leaves no record without its files. If the
        // run is cut short afterwards, the leftover files belong to no job and a later run takes
        // them by age.
        if (!expired_jobs.empty()) {
            if (auto forgotten = jobs.forget(expired_jobs); forgotten) {
                report.removed_jobs = expired_jobs.size();
                report.removed += expired_jobs.size();
            } else {
                report.errors.push_back(forgotten.error());
                // Their files stay with their records.
                std::erase_if(candidates,
                              [&](const Candidate& c) { return expired_files.contains(c.file); });
            }
        }
        for (const auto& candidate : candidates) {
            std::error_code ec;
            // A file that is already gone returns false without an error, so it is neither counted
            // nor reported.
            if (fs::remove(candidate.file, ec)) {
                ++report.removed;
                report.reclaimed_bytes += candidate.bytes;
            } else if (ec) {
                report.errors.push_back("Could not remove " + candidate.file.string() + ": " +
                                        ec.message());
            }
        }
    }
    // Read from the real clock, not from `now`, which only sets the cutoffs.
    report.finished_at = format_utc_timestamp(std::chrono::system_clock::now());
    return report;
}

ordered_json report_to_json(const MaintenanceReport& report) {
    return {{"dryRun", report.dry_run},
            {"removed", report.removed},
            {"removedJobs", report.removed_jobs},
            {"reclaimedBytes", report.reclaimed_bytes},
            {"errors", report.errors},
            {"finishedAt", report.finished_at}};
}

void MaintenanceHistory::load() {
    auto text = read_whole_file(file_);
    if (!text) return;
    // With exceptions turned off, broken JSON yields a discarded value. That is not an object, so
    // the check below leaves `last_` as it was.
    auto doc = ordered_json::parse(*text, nullptr, false);
    std::lock_guard lock(mutex_);
    if (doc.is_object() && doc.contains("finishedAt") && doc["finishedAt"].is_string()) {
        last_ = std::move(doc);
    }
}

Status MaintenanceHistory::record(const MaintenanceReport& report) {
    // Only the number of errors is stored here, while `report_to_json` gives their texts.
    ordered_json entry = {{"finishedAt", report.finished_at},
                          {"removed", report.removed},
                          {"reclaimedBytes", report.reclaimed_bytes},
                          {"errors", report.errors.size()}};
    // Held across the write as well, so concurrent calls leave the file and `last_` with the same
    // run.
    std::lock_guard lock(mutex_);
    auto written = write_file_atomically(file_, entry.dump(2) + "\n",
                                         fs::perms::owner_read | fs::perms::owner_write);
    // Set even when the write failed: `last_run` then still shows this run until the process ends,
    // and the caller learns of the failure from the status.
    last_ = std::move(entry);
    return written;
}

std::optional<ordered_json> MaintenanceHistory::last_run() const {
    std::lock_guard lock(mutex_);
    return last_;
}

}  // namespace norvanta::refagent
