/*
 * Keeps the job list in memory behind a mutex and mirrors it in one JSON file that is rewritten
 * whole on each save. Reading the file replaces the list only after every record has parsed. The
 * two ways of removing jobs change the list first, save it and put the old list back if saving
 * fails. Paging works on a copy of the list, so sorting and file lookups happen outside the lock.
 * The PDF and SVG files are found through the job's id.
 */
#include "jobs.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "demo_documents.h"
#include "files.h"

namespace norvanta::refagent {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// The parameter is unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An empty reason is left out of the record; job_from_record reads a missing one back as empty, so
// nothing is lost.
json job_to_record(const Job& job) {
    json record = {{"_id", job.id},
                   {"state", job.state},
                   {"synced", job.synced},
                   {"template_name", job.template_name},
                   {"template_id", job.template_id},
                   {"printer", job.printer},
                   {"requested_copies", job.requested_copies},
                   {"copies", job.copies},
                   {"date", job.date}};
    if (!job.reason.empty()) record["reason"] = job.reason;
    return record;
}

// Missing members take defaults, but a member of the wrong type makes value() throw, so callers
// must catch json exceptions as reload() does. The id is checked before the rest is read because
// file paths are later made from it.
Result<Job> job_from_record(const json& record) {
    if (!record.is_object()) return std::unexpected(std::string("job record is not an object"));
    Job job;
    job.id = record.value("_id", "");
    if (!is_valid_job_id(job.id)) return std::unexpected("invalid job id: " + job.id);
    job.state = record.value("state", "unknown");
    // Both true and the number 1 count as synced; JSON booleans and numbers do not compare equal,
    // hence the two tests. Anything else, such as the text "1", counts as not synced. The
    // conditional yields a copy, which the reference keeps alive.
    const json& synced = record.contains("synced") ? record["synced"] : json(false);
    job.synced = synced == true || synced == 1;
    job.template_name = record.value("template_name", "");
    job.template_id = record.value("template_id", "");
    job.printer = record.value("printer", "");
    job.requested_copies = record.value("requested_copies", 1);
    job.copies = record.value("copies", 1);
    job.date = record.value("date", "");
    job.reason = record.value("reason", "");
    return job;
}

// `age` is taken off the start time to give the job's date, `copies` fills both the requested and
// the actual count, and a job with `rendered` false gets no files.
struct DemoJob {
    const char* id;
    const char* state;
    bool synced;
    const char* template_name;
    const char* template_id;
    const char* printer;
    int copies;
    std::chrono::minutes age;
    const char* reason;
    bool rendered;
};

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

// A spread of states so that some jobs can be deleted locally and some cannot, and one job old
// enough for the clean-up to take.
const DemoJob DEMO_JOBS[] = {
    {"demo-0001", "done", true, "Shipping label 4x6", "tpl-shipping-4x6", "Zebra_ZD421", 1,
     hours(2), "", true},
    {"demo-0002", "done", true, "Product label 50x30", "tpl-product-50x30", "Brother_QL-820NWB", 3,
     hours(5), "", true},
    {"demo-0003", "print_error", true, "Pallet label A5", "tpl-pallet-a5", "Warehouse_Label_2", 2,
     hours(26), "Printer reported: media out", true},
    {"demo-0004", "error", false, "Product label 50x30", "tpl-product-50x30", "Zebra_ZD421", 1,
     hours(27), "Rendering failed: template field 'sku' is empty", false},
    {"demo-0005", "printing", false, "Shipping label 4x6", "tpl-shipping-4x6", "Zebra_ZD421", 2,
     minutes(4), "", true},
    {"demo-0006", "pending", false, "Returns label", "tpl-returns", "Brother_QL-820NWB", 1,
     minutes(1), "", true},
    {"demo-0007", "done", false, "Shelf label", "tpl-shelf", "Zebra_ZD421", 4, minutes(35), "",
     true},
    {"demo-0008", "done", true, "Shipping label 4x6", "tpl-shipping-4x6", "Zebra_ZD421", 1,
     days(45), "", true},
};

Status write_job_files(const AgentPaths& paths, const Job& job,
                       std::chrono::system_clock::time_point made) {
    LabelContent label{job.template_name,
                       {"Job " + job.id, "Printer " + job.printer,
                        "Copies " + std::to_string(job.requested_copies), job.date},
                       job.id};
    // Other users may read the drawings, whereas save_locked() keeps the job records to the owner.
    auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read;
    // Both documents are rendered before the first is written. A failed write ends the loop, so
    // the PDF can exist without its SVG.
    for (auto [file, content] : {std::pair{paths.pdf_of(job.id), make_label_pdf(label)},
                                 std::pair{paths.svg_of(job.id), make_label_svg(label)}}) {
        if (auto written = write_file_atomically(file, content, mode); !written) return written;
        // The files carry the job's own time, so their age matches the job's.
        std::error_code ec;
        // The file clock may count from another epoch than the system clock, so only the age is
        // carried over: a job made two hours ago gets a file time two hours before now. A failure
        // to set it is ignored.
        fs::last_write_time(
            file, fs::file_time_type::clock::now() - (std::chrono::system_clock::now() - made), ec);
    }
    return {};
}

}  // namespace

// Both conditions must hold: demo-0007 is "done" but not synced, so it is refused, while demo-0003
// with "print_error" and synced is accepted.
bool is_deletable(const Job& job) {
    std::string state = lower(job.state);
    return job.synced && (state == "done" || state == "error" || state == "print_error");
}

Result<std::string> JobStore::load_or_create_demo(std::chrono::system_clock::time_point now) {
    std::error_code ec;
    std::string note;
    if (fs::exists(paths_.jobs_file(), ec)) {
        // Must run before the lock below is taken: reload() locks the same mutex, which is not
        // recursive.
        auto loaded = reload();
        if (loaded) return std::string();
        fs::path aside = paths_.jobs_file();
        aside += ".broken-" + std::to_string(std::chrono::system_clock::to_time_t(now));
        fs::rename(paths_.jobs_file(), aside, ec);
        // Going on after a failed rename would let the save below overwrite the unusable records,
        // so this stops instead.
        if (ec) return std::unexpected("Could not set aside " + paths_.jobs_file().string());
        note = "Job records were unusable (" + loaded.error() + "); kept them as " +
               aside.string() + " and made the demo jobs anew";
    }
    std::lock_guard lock(mutex_);
    jobs_.clear();
    for (const auto& demo : DEMO_JOBS) {
        Job job{demo.id,
                demo.state,
                demo.synced,
                demo.template_name,
                demo.template_id,
                demo.printer,
                demo.copies,
                demo.copies,
                format_utc_timestamp(now - demo.age),
                demo.reason};
        // Files are written before the records are saved. If one fails, no record file exists yet,
        // and the next start makes the whole demo set again.
        if (demo.rendered) {
            if (auto written = write_job_files(paths_, job, now - demo.age); !written) {
                return std::unexpected(written.error());
            }
        }
        jobs_.push_back(std::move(job));
    }
    if (auto saved = save_locked(); !saved) return std::unexpected(saved.error());
    return note;
}

Status JobStore::reload() {
    auto text = read_whole_file(paths_.jobs_file());
    if (!text) return std::unexpected(text.error());
    // With exceptions turned off by the last argument, malformed text gives a discarded value,
    // which the next check catches.
    auto doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("jobs") ||
        !doc["jobs"].is_array()) {
        return std::unexpected(std::string("not a job list"));
    }
    // Filled apart from jobs_, so an error on any record leaves the current list as it was. The
    // lock is then needed only for the final exchange, not while the file is read.
    std::vector<Job> jobs;
    for (const auto& record : doc["jobs"]) {
        // value() throws on members of the wrong type; one bad record spoils the file.
        try {
            auto job = job_from_record(record);
            if (!job) return std::unexpected(job.error());
            jobs.push_back(std::move(*job));
        } catch (const json::exception& e) {
            return std::unexpected(std::string("bad job record: ") + e.what());
        }
    }
    std::lock_guard lock(mutex_);
    jobs_ = std::move(jobs);
    return {};
}

// The caller must hold mutex_; this method reads jobs_ without locking.
Status JobStore::save_locked() const {
    json records = json::array();
    for (const auto& job : jobs_) records.push_back(job_to_record(job));
    return write_file_atomically(paths_.jobs_file(), json{{"jobs", records}}.dump(2) + "\n",
                                 fs::perms::owner_read | fs::perms::owner_write);
}

// The files are looked up on disk at each call, so the answer follows what exists now. "pdf_path"
// is left out when there is no PDF, as for demo-0004.
ordered_json JobStore::to_api(const Job& job) const {
    std::error_code ec;
    fs::path pdf = paths_.pdf_of(job.id);
    ordered_json out = {{"_id", job.id},
                        {"state", job.state},
                        {"synced", job.synced},
                        {"svg_available", fs::is_regular_file(paths_.svg_of(job.id), ec)},
                        {"template_name", job.template_name},
                        {"template_id", job.template_id},
                        {"printer", job.printer},
                        {"requested_copies", job.requested_copies},
                        {"copies", job.copies},
                        {"date", job.date}};
    if (fs::is_regular_file(pdf, ec)) out["pdf_path"] = pdf.string();
    if (!job.reason.empty()) out["reason"] = job.reason;
    return out;
}

ordered_json JobStore::page(int page, int page_size) const {
    std::vector<Job> jobs = snapshot();
    // Dates in the one ISO 8601 UTC form sort as text in time order. Jobs with equal dates keep
    // their stored order.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const Job& a, const Job& b) { return a.date > b.date; });
    ordered_json list = ordered_json::array();
    // Pages count from 1, and both arguments must be at least 1. Page 2 with a size of 3 starts at
    // index 3 and shows indexes 3 to 5; a page past the end gives an empty list with the true
    // total.
    std::size_t first = static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(page_size);
    for (std::size_t i = first; i < jobs.size() && i < first + static_cast<std::size_t>(page_size);
         ++i) {
        list.push_back(to_api(jobs[i]));
    }
    return {{"jobs", list}, {"page", page}, {"pageSize", page_size}, {"total", jobs.size()}};
}

std::vector<Job> JobStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return jobs_;
}

// Checks every id before changing anything and holds the lock throughout, so no job can change
// state between check and removal. Ids given twice collapse in the set, and the result follows the
// stored order, not the order of the request.
std::expected<std::vector<std::string>, JobDeleteError> JobStore::delete_local(
    const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    std::set<std::string> wanted;
    for (const auto& id : ids) {
        if (!is_valid_job_id(id)) return std::unexpected(JobDeleteError{400, "Invalid job ID"});
        auto it =
            std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& job) { return job.id == id; });
        if (it == jobs_.end())
            return std::unexpected(JobDeleteError{404, "Job " + id + " not found"});
        if (!is_deletable(*it)) {
            return std::unexpected(JobDeleteError{
                409, "Job " + id + " cannot be deleted: only finished, synchronised jobs can"});
        }
        wanted.insert(id);
    }
    std::vector<Job> kept;
    std::vector<std::string> deleted;
    for (auto& job : jobs_) {
        if (wanted.contains(job.id)) {
            deleted.push_back(job.id);
        } else {
            // Copied, not moved, because the old list must stay whole in case saving fails.
            kept.push_back(job);
        }
    }
    // After this swap `kept` holds the full old list, so swapping again undoes the deletion.
    std::swap(jobs_, kept);
    if (auto saved = save_locked(); !saved) {
        std::swap(jobs_, kept);
        return std::unexpected(JobDeleteError{500, saved.error()});
    }
    // The records are gone first, so a failure below leaves at worst a stray file for the
    // clean-up, never a job without its files.
    for (const auto& id : deleted) {
        std::error_code ec;
        // Errors are ignored; a job may have no files at all.
        fs::remove(paths_.pdf_of(id), ec);
        fs::remove(paths_.svg_of(id), ec);
    }
    return deleted;
}

// Unlike delete_local(), this does not ask whether a job is deletable, and it passes over unknown
// ids. The caller decides what may go.
Status JobStore::forget(const std::set<std::string>& ids) {
    std::lock_guard lock(mutex_);
    std::vector<Job> before = jobs_;
    std::erase_if(jobs_, [&](const Job& job) { return ids.contains(job.id); });
    if (auto saved = save_locked(); !saved) {
        jobs_ = std::move(before);
        return saved;
    }
    return {};
}

}  // namespace norvanta::refagent
