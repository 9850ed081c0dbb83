// The support report: what goes in, how much of it, and the zip.
#include "commands/support_report.h"

#include <zip.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include "agent/bundle.h"
#include "commands/bodies.h"
#include "commands/redaction.h"
#include "os/desktop.h"
#include "os/socket_owner.h"
#include "os/system_info.h"

namespace norvanta::commands {
namespace {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

// The two shell logs have entries of their own, so agent_logs() skips these names when it walks
// the same folder.
constexpr std::string_view SHELL_LOG = "desktop-shell.log";
constexpr std::string_view SHELL_LOG_OLDER = "desktop-shell.log.1";
// The cap holds for each of the two shell logs, so together they add at most 8 MiB before
// redaction.
constexpr std::uintmax_t SHELL_LOG_CAP = 4 * 1024 * 1024;
// A configuration above this size is left out whole, unlike a log, of which the tail is kept.
constexpr std::uintmax_t AGENT_CONFIG_CAP = 1024 * 1024;
// A bundle with more files than this is listed in part: no bundle of ours comes near it.
constexpr std::size_t BUNDLE_LISTING_CAP = 5000;

// The last two decimal digits, zero-padded: 7 gives "07", 42 gives "42", and 123 would give "23",
// so callers pass values below 100.
std::string two(unsigned value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
           static_cast<char>('0' + value % 10);
}

std::string utc_text(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // floor rounds towards the past even for times before 1970, so the time of day taken from the
    // remainder below is never negative.
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(at - day)};
    return std::to_string(static_cast<int>(date.year())) + "-" +
           two(static_cast<unsigned>(date.month())) + "-" + two(static_cast<unsigned>(date.day())) +
           " " + two(static_cast<unsigned>(time.hours().count())) + ":" +
           two(static_cast<unsigned>(time.minutes().count())) + ":" +
           two(static_cast<unsigned>(time.seconds().count())) + " UTC";
}

std::string mtime_text(const fs::path& file) {
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    // A file that vanished or cannot be queried still gets its line in the listing, only without a
    // time.
    if (ec) return "modified unknown";
    return "modified " + utc_text(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                             std::chrono::file_clock::to_sys(written)));
}

// Forward slashes on every platform, as zip entry names need. In C++20 generic_u8string() yields
// char8_t characters, hence the copy into a plain std::string.
std::string utf8(const fs::path& path) {
    const auto text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// A regular file, not through a link: a link in the logs folder could lead anywhere.
bool is_plain_file(const fs::path& file) {
    std::error_code ec;
    // symlink_status looks at the link itself where status would follow it. A missing file or a
    // failed query yields another type than regular, so both come out as false.
    return fs::symlink_status(file, ec).type() == fs::file_type::regular;
}

// Up to the last `cap` bytes of a plain file, starting at a line when cut; `cut` tells.
Result<std::string> read_tail(const fs::path& file, std::uintmax_t cap, bool& cut) {
    cut = false;
    if (!is_plain_file(file)) return std::unexpected(std::string("not a regular file"));
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(std::string("could not be opened"));
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return std::unexpected(std::string("could not be read"));
    // The read begins `cap` bytes before the end: with 10 bytes and a cap of 4, start is 6 and
    // bytes 6 to 9 are read. A file within the cap is read from 0. The comparison is made
    // unsigned, after a negative size has been ruled out.
    const std::streamoff start =
        static_cast<std::uintmax_t>(size) > cap ? size - static_cast<std::streamoff>(cap) : 0;
    in.seekg(start);
    std::string text(static_cast<std::size_t>(size - start), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // The file may have shrunk since its size was taken. Without the resize the text would end in
    // NUL bytes that were never read.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (start > 0) {
        cut = true;
        const auto newline = text.find('\n');
        // The first piece is dropped because it may be the rest of a line whose start, with the
        // name that marks a value as secret, lies before the cut; redact_text could not recognise
        // such a value. Reading "b\ncdef" leaves "cdef". A tail without a newline becomes empty,
        // still with `cut` set, and a cut exactly at a line start loses that whole line too.
        text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    }
    return text;
}

std::string size_text(std::uintmax_t bytes) {
    return std::to_string(bytes) + " bytes";
}

// Builds one report in memory. Each part adds named texts to entries_ and notes what it had to
// omit in left_out_, which summary() turns into report.txt. Text from files and from the agent is
// redacted before it is added. An object serves for one gather(), and it holds references to the
// facts and limits, which must outlive it.
class Report {
  public:
    Report(const os::KnownPaths& paths, const ReportFacts& facts, const ReportLimits& limits)
        : facts_(facts), limits_(limits), deadline_(clock::now() + limits.time) {
        // An unknown install root is no failure of the report: root_ stays empty, the parts test
        // for that, and root_error_ carries the reason into their texts.
        if (auto root = agent::agent_install_root(paths)) {
            root_ = *root;
        } else {
            root_error_ = root.error();
        }
    }

    std::vector<ReportEntry> gather() {
        const auto started = clock::now();
        // The order matters. shell_logs() fills the texts that update() searches, and the agent's
        // logs come last, so when time runs short the smaller parts are already in.
        step("the shell's log", [this] { shell_logs(); });
        step("the agent's configuration", [this] { agent_config(); });
        step("versions.txt", [this] { versions(); });
        step("install-root.txt", [this] { install_root(); });
        step("agent.txt", [this] { agent_answers(); });
        step("update.txt", [this] { update(); });
        step("the agent's logs", [this] { agent_logs(); });
        // Called directly and not through step(), so that report.txt is written even after the
        // deadline, when it is most needed to say what is absent. It has to come last because it
        // lists the entries and omissions of all the parts before it.
        summary(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started));
        // A member is not moved implicitly on return; without std::move every text would be
        // copied. entries_ is spent afterwards.
        return std::move(entries_);
    }

  private:
    template <typename Body>
    void step(std::string_view what, Body body) {
        // The limit is tested before a part starts and never interrupts one that is running; the
        // long loops over folders and logs test the deadline themselves. Once it has passed, every
        // later part is skipped, each with its own line in left_out_.
        if (clock::now() >= deadline_) {
            left_out_.push_back(std::string(what) + ": the report's time limit of " +
                                std::to_string(limits_.time.count() / 1000) + " s was reached");
            return;
        }
        body();
    }

    void add(std::string name, std::string contents) {
        entries_.push_back({std::move(name), std::move(contents)});
    }

    // Meaningful only with a known root: with an empty root_ the path would no longer lie under
    // the install root. The callers return early in that case.
    fs::path logs() const { return agent::InstallLayout{root_}.data() / "logs"; }

    void shell_logs() {
        if (root_.empty()) {
            left_out_.push_back("the shell's log: the install root is unknown (" + root_error_ +
                                ")");
            return;
        }
        for (std::string_view name : {SHELL_LOG, SHELL_LOG_OLDER}) {
            const fs::path file = logs() / name;
            std::error_code ec;
            // A log that does not exist is normal and goes unmentioned; one that exists but cannot
            // be read is named in left_out_.
            if (!fs::exists(file, ec)) continue;
            bool cut = false;
            auto text = read_tail(file, SHELL_LOG_CAP, cut);
            if (!text) {
                left_out_.push_back(std::string(name) + ": " + text.error());
                continue;
            }
            if (cut)
                left_out_.push_back(std::string(name) + ": its older part, past the last " +
                                    size_text(SHELL_LOG_CAP));
            std::string redacted = redact_text(*text);
            // Copies are kept for update(), taken after redaction and before the text is moved
            // into the entry below.
            if (name == SHELL_LOG) {
                shell_log_ = redacted;
            } else {
                shell_log_older_ = redacted;
            }
            add(std::string(name), std::move(redacted));
        }
    }

    void agent_config() {
        // No note is needed here: shell_logs() runs earlier and has already recorded that the root
        // is unknown.
        if (root_.empty()) return;
        const fs::path file = agent::InstallLayout{root_}.data() / "config.json";
        std::error_code ec;
        if (!fs::exists(file, ec)) return;
        bool cut = false;
        auto text = read_tail(file, AGENT_CONFIG_CAP, cut);
        // The tail of a JSON document is no JSON document, and redact_file would fall back to free
        // text instead of going member by member. A cut file is therefore dropped whole and
        // reported as too large.
        if (!text || cut) {
            left_out_.push_back(
                "agent-config.json: " +
                (text ? "larger than " + size_text(AGENT_CONFIG_CAP) : text.error()));
            return;
        }
        add("agent-config.json", redact_file(*text));
    }

    std::string bundle_version(const fs::path& bundle) const {
        std::error_code ec;
        // Keeps a bundle that is absent ("none") apart from one that is there but whose version
        // cannot be read.
        if (!fs::exists(bundle, ec)) return "none";
        auto version = agent::read_bundle_version(bundle / agent::VERSION_FILE);
        return version ? *version : "unreadable version.json";
    }

    void versions() {
        std::string text = "Shell: " + facts_.shell_version + "\n";
        if (root_.empty()) {
            text += "Agent bundles: unknown (the install root is unknown: " + root_error_ + ")\n";
        } else {
            const agent::InstallLayout layout{root_};
            text += "Agent (current bundle): " + bundle_version(layout.current()) + "\n";
            text += "Agent (previous bundle): " + bundle_version(layout.previous()) + "\n";
            std::error_code ec;
            // The staging bundle gets a line only when it exists, while the current and previous
            // ones are always mentioned.
            if (fs::exists(layout.staging_bundle(), ec)) {
                text += "Agent (staging bundle): " + bundle_version(layout.staging_bundle()) + "\n";
            }
            const fs::path updater = layout.updater();
            if (is_plain_file(updater)) {
                text += "Updater: " + size_text(fs::file_size(updater, ec)) + ", " +
                        mtime_text(updater) + "\n";
            } else {
                text += "Updater: not installed\n";
            }
        }
        text += "Web engine: " + facts_.web_engine + "\n";
        text += "Operating system: " + os::operating_system_description() + "\n";
        add("versions.txt", redact_text(text));
    }

    // Every file of a bundle, relative to the install root.
    void list_bundle(std::string& text, const fs::path& bundle) {
        std::error_code ec;
        const std::string name = utf8(bundle.lexically_relative(root_));
        if (!fs::is_directory(bundle, ec)) {
            text += name + "/: none\n";
            return;
        }
        text += name + "/\n";
        // Collected first and sorted later, because directory iteration has no defined order. Each
        // line starts with its path, so a folder's line "a/" sorts ahead of "a/b".
        std::vector<std::string> lines;
        bool partial = false;
        for (auto it = fs::recursive_directory_iterator(bundle, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // Stops at the cap or the deadline, whichever comes first. As sorting happens
            // afterwards, a partial listing is whatever the walk met first and not the
            // alphabetical beginning.
            if (lines.size() >= BUNDLE_LISTING_CAP || clock::now() >= deadline_) {
                partial = true;
                break;
            }
            // The type of the entry itself, so a link is listed as a link. The recursive iterator
            // does not descend into linked folders by default either.
            const auto type = it->symlink_status(ec).type();
            std::string line = "  " + utf8(it->path().lexically_relative(root_));
            if (type == fs::file_type::directory) {
                line += "/";
            } else if (type == fs::file_type::regular) {
                line += "  " + size_text(it->file_size(ec)) + "  " + mtime_text(it->path());
            } else if (type == fs::file_type::symlink) {
                line += "  (link)";
            }
            lines.push_back(std::move(line));
        }
        std::sort(lines.begin(), lines.end());
        for (const auto& line : lines) text += line + "\n";
        if (partial) {
            text += "  (listing cut short)\n";
            left_out_.push_back("install-root.txt: part of the listing of " + name);
        }
    }

    void install_root() {
        // The entry is added even without a root, so a reader finds the reason where the listing
        // would have been.
        if (root_.empty()) {
            add("install-root.txt", "The install root is unknown: " + root_error_ + "\n");
            return;
        }
        const agent::InstallLayout layout{root_};
        std::string text = "Paths are relative to the install root.\n\nBundles:\n";
        list_bundle(text, layout.current());
        list_bundle(text, layout.previous());
        list_bundle(text, layout.root / "staging");
        // The agent's folders hold the jobs: their names are job ids, so only counts and sizes.
        text += "\nStorage (file count and total size only):\n";
        for (std::string_view kind :
             {"logs", "updates", "backups", "cache", "pdfs", "svgs", "pictures"}) {
            // These kinds must be ones storage_folder() knows; one it does not know gives nullopt
            // and is silently passed over.
            const auto folder = storage_folder(root_, kind);
            if (!folder) continue;
            text += "  " + utf8(folder->lexically_relative(root_)) + ": " + folder_totals(*folder) +
                    "\n";
        }
        add("install-root.txt", redact_text(text));
    }

    std::string folder_totals(const fs::path& folder) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) return "none";
        std::uintmax_t files = 0;
        std::uintmax_t bytes = 0;
        for (auto it = fs::recursive_directory_iterator(folder, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // A sum over part of the folder would look like a real total, so the counts so far are
            // discarded.
            if (clock::now() >= deadline_) return "not counted in time";
            // Folders and links count neither as files nor towards the size.
            if (it->symlink_status(ec).type() != fs::file_type::regular) continue;
            ++files;
            bytes += it->file_size(ec);
        }
        return std::to_string(files) + " files, " + size_text(bytes);
    }

    std::string ask(std::string_view path) {
        auto answer = agent::read_agent_answer(path, limits_.agent_answer_bytes, limits_.agent);
        if (!answer) return "no answer: " + answer.error() + "\n";
        std::string_view text = answer->text;
        std::string out;
        // The headers as lines, the body as a document when it is one.
        if (auto blank = text.find("\r\n\r\n"); blank != std::string_view::npos) {
            // Headers and body are redacted apart because redact_file recognises JSON only when
            // the text is the document itself. In "HTTP/1.1 200 OK\r\n\r\n{}" blank is 15: the
            // first 17 bytes keep the line end of the last header, the added "\r\n" restores the
            // empty line, and the body starts at 19.
            out = redact_text(text.substr(0, blank + 2)) + "\r\n" +
                  redact_file(text.substr(blank + 4));
        } else {
            out = redact_text(text);
        }
        // An answer that reached the size limit is still included. The cut is marked in the text
        // and also in left_out_, so that the summary calls the report partial.
        if (answer->cut) {
            out += "\n(cut at " + size_text(limits_.agent_answer_bytes) + ")";
            left_out_.push_back("agent.txt: the " + std::string(path) + " answer past " +
                                size_text(limits_.agent_answer_bytes));
        }
        if (!out.ends_with('\n')) out += '\n';
        return out;
    }

    void agent_answers() {
        std::string text = "Port " + std::to_string(limits_.agent.port) + " is held by: ";
        auto holder = os::loopback_port_holder(limits_.agent.port);
        bool asking = false;
        if (!holder) {
            // Without knowing whose program answers, nothing is sent to it.
            text += "unknown (" + holder.error() + ")\n";
        } else if (*holder == os::PortHolder::OtherUser) {
            text += "another user\n";
        } else if (*holder == os::PortHolder::Nobody) {
            text += "nobody\n";
        } else {
            text += "this user\n";
            asking = true;
        }
        // Both paths get a section whatever the port check found, so a request that was not made
        // is visible as such.
        for (std::string_view path : {"/health", "/status"}) {
            text += "\nGET " + std::string(path) + ":\n";
            if (asking) {
                text += ask(path);
            } else if (holder && *holder == os::PortHolder::Nobody) {
                text += "not asked: no program listens\n";
            } else {
                text += "not asked\n";
            }
        }
        add("agent.txt", std::move(text));
    }

    // The updater logs each check in the shell's log; the last such line is the last result.
    void update() {
        std::string text = facts_.update_settings;
        if (!text.empty() && !text.ends_with('\n')) text += '\n';
        std::string last;
        // The older log is searched first so that a match in the newer one replaces it; swapping
        // the two would report a stale check.
        for (const std::string* log : {&shell_log_older_, &shell_log_}) {
            std::string_view rest = *log;
            while (!rest.empty()) {
                const auto end = rest.find('\n');
                // On a last line without a newline `end` is npos: substr then takes all of `rest`,
                // and the step below empties it to finish the loop.
                const std::string_view line = rest.substr(0, end);
                if (line.find("Update check") != std::string_view::npos) last = line;
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            }
        }
        // Also the text when the logs were missing or unreadable, since both strings are then
        // empty.
        text += "\nLast update check: " +
                (last.empty() ? std::string("none recorded in the shell's log") : last) + "\n";
        add("update.txt", redact_text(text));
    }

    void agent_logs() {
        if (root_.empty()) return;
        struct LogFile {
            fs::path path;
            fs::file_time_type written;
            std::uintmax_t size;
        };
        std::vector<LogFile> files;
        std::error_code ec;
        // Only files directly in the logs folder are considered; subfolders fail the plain-file
        // test below and are not entered.
        for (auto it = fs::directory_iterator(logs(), ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const std::string name = utf8(it->path().filename());
            if (name == SHELL_LOG || name == SHELL_LOG_OLDER) continue;
            if (!is_plain_file(it->path())) continue;
            std::error_code stat;
            files.push_back({it->path(), it->last_write_time(stat), it->file_size(stat)});
        }
        // Newest first, so the byte limit is spent on the most recent logs. Equal times are
        // ordered by path, which keeps the result the same from run to run.
        std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
            return a.written != b.written ? a.written > b.written : a.path > b.path;
        });
        // One budget shared by all the files, counted before redaction. With a limit of 100 and
        // files of 60, 70 and 30 bytes, newest first, the first goes in whole, the second is cut
        // to its last 40 and the third is skipped.
        std::uintmax_t left = limits_.agent_logs_bytes;
        std::uintmax_t skipped_files = 0;
        std::uintmax_t skipped_bytes = 0;
        std::string skipped_reason = "past the limit of " + size_text(limits_.agent_logs_bytes);
        for (const auto& file : files) {
            // The loop goes on after the limit instead of breaking off, to count the skipped files
            // and their bytes for the note at the end.
            if (left == 0 || clock::now() >= deadline_) {
                // Budget left over means that the deadline brought us here; otherwise the reason
                // set above stands.
                if (left != 0) skipped_reason = "the report's time limit was reached";
                ++skipped_files;
                skipped_bytes += file.size;
                continue;
            }
            const std::string name = utf8(file.path.filename());
            bool cut = false;
            auto text = read_tail(file.path, left, cut);
            if (!text) {
                left_out_.push_back("agent-logs/" + name + ": " + text.error());
                continue;
            }
            // file.size dates from the listing and may differ from what was read. The min keeps
            // the unsigned budget from wrapping below zero.
            left -= std::min<std::uintmax_t>(left, file.size);
            if (cut) {
                // A file that grew after the listing can be cut while its old size leaves some
                // budget. Setting it to zero keeps older files from following a partial newer one.
                left = 0;
                left_out_.push_back("agent-logs/" + name + ": its older part, past the limit of " +
                                    size_text(limits_.agent_logs_bytes) + " for the agent's logs");
            }
            add("agent-logs/" + name, redact_text(*text));
        }
        if (skipped_files > 0) {
            left_out_.push_back(std::to_string(skipped_files) + " older agent log files (" +
                                size_text(skipped_bytes) + "): " + skipped_reason);
        }
    }

    void summary(std::chrono::milliseconds took) {
        std::string text = "Norvanta Labels Agent support report\n";
        text += "Made: " + utc_text(std::chrono::system_clock::now()) + " in " +
                std::to_string(took.count()) + " ms\n";
        text += "Values that may be secrets are replaced with ";
        text += REMOVED;
        text += ".\n\nFiles:\n";
        // report.txt is added only after this loop, so it does not list itself.
        for (const auto& entry : entries_) text += "  " + entry.name + "\n";
        if (left_out_.empty()) {
            text += "\nNothing was left out.\n";
        } else {
            text += "\nThis report is partial. Left out:\n";
            for (const auto& line : left_out_) text += "  " + line + "\n";
        }
        // Redacted again as a whole, because left_out_ holds file names and error messages that
        // went through no redaction of their own.
        add("report.txt", redact_text(text));
    }

    const ReportFacts& facts_;
    const ReportLimits& limits_;
    clock::time_point deadline_;
    // Empty means unknown; root_error_ then holds the reason.
    fs::path root_;
    std::string root_error_;
    // The redacted shell logs, empty until shell_logs() has read them.
    std::string shell_log_;
    std::string shell_log_older_;
    std::vector<ReportEntry> entries_;
    std::vector<std::string> left_out_;
};

// The message belongs to the archive's error state, so it is copied here, and the call must come
// before zip_discard.
std::string zip_error_text(zip_t* archive) {
    return zip_error_strerror(zip_get_error(archive));
}

}  // namespace

std::string report_file_name(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                             unsigned second) {
    // Zero-padding gives every field a fixed width, so names sort by time: month 3 becomes "03"
    // and sorts before "11".
    return "norvanta-support-" + std::to_string(year) + two(month) + two(day) + "-" + two(hour) +
           two(minute) + two(second) + ".zip";
}

std::vector<ReportEntry> gather_support_report(const os::KnownPaths& paths,
                                               const ReportFacts& facts,
                                               const ReportLimits& limits) {
    // The temporary Report lives until the end of this expression, and so do the arguments it
    // refers to; the returned entries own their texts.
    return Report(paths, facts, limits).gather();
}

Status write_report_zip(const fs::path& file, const std::vector<ReportEntry>& entries) {
    // The archive is built under a neighbouring name and renamed once complete, so a failed write
    // leaves no half-finished zip under the final name.
    fs::path part = file;
    part += ".part";
    std::error_code ec;
    // A .part left by an earlier run would make zip_open fail, because ZIP_EXCL refuses an
    // existing file. An error here is ignored, as zip_open reports the consequence.
    fs::remove(part, ec);
    int code = 0;
    zip_t* archive = zip_open(utf8(part).c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (archive == nullptr) {
        // Without an archive there is no error state to ask, so one is built from the code. It
        // owns the message, which must be copied before zip_error_fini.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = "Could not write " + utf8(file) + ": " + zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(text);
    }
    for (const auto& entry : entries) {
        // The buffers outlive the archive's close, which is when libzip reads them.
        zip_source_t* source =
            zip_source_buffer(archive, entry.contents.data(), entry.contents.size(), 0);
        // zip_file_add takes over the source only when it succeeds; after a failure it is still
        // ours to free. Names must be unique, since without ZIP_FL_OVERWRITE a second entry of the
        // same name is an error that ends the whole write.
        if (source == nullptr ||
            zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            if (source != nullptr) zip_source_free(source);
            std::string text = "Could not write " + utf8(file) + ": " + zip_error_text(archive);
            zip_discard(archive);
            fs::remove(part, ec);
            return std::unexpected(text);
        }
    }
    // The data is written here, so a full disk shows up at this point and not in the loop. A
    // failed zip_close leaves the archive open, hence the discard.
    if (zip_close(archive) != 0) {
        std::string text = "Could not write " + utf8(file) + ": " + zip_error_text(archive);
        zip_discard(archive);
        fs::remove(part, ec);
        return std::unexpected(text);
    }
    fs::rename(part, file, ec);
    if (ec) {
        fs::remove(part, ec);
        return std::unexpected("Could not write " + utf8(file) + ": " + ec.message());
    }
    return {};
}

Result<fs::path> save_support_report(CommandContext& context, const ReportLimits& limits) {
    Result<fs::path> folder = context.paths.downloads_dir();
    if (!folder) return std::unexpected(folder.error());

    std::tm local{};
    {
        // localtime's buffer is shared; this is its only user in the shell.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        const std::time_t now = std::time(nullptr);
        // Copied while the lock is held, because the next localtime call overwrites the buffer. If
        // the conversion fails, the zeroed fields are used and the report is still made.
        if (const std::tm* found = std::localtime(&now)) local = *found;
    }
    // std::tm counts years from 1900 and months from 0. The file name is in local time, while the
    // times inside the report are UTC.
    const std::string name =
        report_file_name(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                         static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                         static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
    // Two reports in one second do not overwrite each other.
    fs::path file = *folder / name;
    std::error_code ec;
    for (int n = 2; fs::exists(file, ec) && n < 100; ++n) {
        // Dropping the last 4 characters removes ".zip", so the second report of the same second
        // ends in "-2.zip" and the third in "-3.zip".
        file = *folder / (name.substr(0, name.size() - 4) + "-" + std::to_string(n) + ".zip");
    }

    const auto entries = gather_support_report(context.paths, context.report, limits);
    if (Status written = write_report_zip(file, entries); !written) {
        return std::unexpected(written.error());
    }
    // The report is saved whatever the file manager does; a failure to show it is not the
    // report's.
    (void)os::reveal_file_and_wait(file, context.file_manager);
    return file;
}

}  // namespace norvanta::commands
