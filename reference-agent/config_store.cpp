/*
 * Keeps the agent's settings in memory and in a JSON file, and checks each change before it
 * counts. Changes are applied to a copy of a configuration, which comes back whole or as an error
 * naming the setting at fault. Loading runs the file through the same checks on top of the
 * defaults, so a stored file meets the same rules as a request. One mutex guards both the file and
 * the copy in memory. Saving takes a finished configuration as it is, so changes should go through
 * the checks first.
 */
#include "config_store.h"

#include <charconv>
#include <chrono>
#include <system_error>

#include "files.h"
#include "log.h"

namespace norvanta::refagent {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Counted in bytes, not characters; a text of exactly this length still passes.
constexpr std::size_t MAX_TEXT_LENGTH = 4096;
constexpr int DEFAULT_PORT = 49210;

// An absent key leaves the target alone and null clears it. A refused value leaves it unchanged
// too.
Status take_text(const json& changes, const char* key, std::string& target) {
    if (!changes.contains(key)) return {};
    // The contains check above must stay: on a const object, operator[] does not allow a missing
    // key.
    const json& value = changes[key];
    if (value.is_null()) {
        target.clear();
        return {};
    }
    if (!value.is_string()) return std::unexpected(std::string(key) + " must be text");
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > MAX_TEXT_LENGTH) return std::unexpected(std::string(key) + " is too long");
    target = text;
    return {};
}

// A whole number from a JSON number or its decimal text; empty text is `empty_value`.
Result<long long> whole_number(const json& value, long long empty_value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
        return std::unexpected(std::string("not whole"));
    }
    // Null and empty text both stand for a cleared field, and the caller decides what that means:
    // the default port for agent_port, but 0 for the retention days, which their range then
    // refuses.
    if (value.is_null()) return empty_value;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty()) return empty_value;
        long long number = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        // Both tests are needed: from_chars stops at the first character that does not fit, so
        // "30x" reads as 30 without an error and only the end position gives it away. A number too
        // large for long long sets ec.
        if (ec == std::errc() && end == text.data() + text.size()) return number;
    }
    return std::unexpected(std::string("not a number"));
}

// Both bounds are inclusive. A failed conversion and a number out of range give the same message,
// which names the key.
Status take_number(const json& changes, const char* key, int& target, long long low, long long high,
                   long long empty_value, const char* what) {
    if (!changes.contains(key)) return {};
    auto number = whole_number(changes[key], empty_value);
    if (!number || *number < low || *number > high) {
        return std::unexpected(std::string(key) + " must be " + what);
    }
    // The cast loses nothing, because the range was checked first and the bounds used here fit an
    // int.
    target = static_cast<int>(*number);
    return {};
}

}  // namespace

// These keys must match those apply_config_changes reads, or a saved setting would not load again.
// The version is added only when it is not empty.
nlohmann::ordered_json config_to_json(const AgentConfig& config, std::string_view version) {
    nlohmann::ordered_json out{
        {"agent_name", config.agent_name},
        {"agent_port", config.agent_port},
        {"label_server", config.label_server},
        {"cups_path", config.cups_path},
        {"loglevel", config.loglevel},
        {"velkor_issuer", config.velkor_issuer},
        {"velkor_app_id", config.velkor_app_id},
        {"velkor_client_id", config.velkor_client_id},
        {"velkor_client_secret", config.velkor_client_secret},
        {"job_retention_days", config.job_retention_days},
        {"log_retention_days", config.log_retention_days},
    };
    if (!version.empty()) out["version"] = std::string(version);
    return out;
}

// All or nothing: the work is done on next, and the first bad value returns an error instead. Keys
// it does not know are ignored.
Result<AgentConfig> apply_config_changes(AgentConfig base, const json& changes) {
    if (!changes.is_object()) return std::unexpected(std::string("Settings must be a JSON object"));
    AgentConfig next = std::move(base);
    for (auto [key, target] :
         {std::pair{"agent_name", &next.agent_name}, std::pair{"label_server", &next.label_server},
          std::pair{"cups_path", &next.cups_path}, std::pair{"loglevel", &next.loglevel},
          std::pair{"velkor_issuer", &next.velkor_issuer},
          std::pair{"velkor_app_id", &next.velkor_app_id},
          std::pair{"velkor_client_id", &next.velkor_client_id},
          std::pair{"velkor_client_secret", &next.velkor_client_secret}}) {
        if (auto taken = take_text(changes, key, *target); !taken) {
            return std::unexpected(taken.error());
        }
    }
    // The page sends an empty or zero port as the empty text; both mean the default.
    if (auto taken = take_number(changes, "agent_port", next.agent_port, 0, 65535, DEFAULT_PORT,
                                 "a port number from 1 to 65535");
        !taken) {
        return std::unexpected(taken.error());
    }
    // The range above starts at 0 only so that a 0 or "0" gets this far and becomes 49210.
    if (next.agent_port == 0) next.agent_port = DEFAULT_PORT;
    for (auto [key, target] : {std::pair{"job_retention_days", &next.job_retention_days},
                               std::pair{"log_retention_days", &next.log_retention_days}}) {
        if (auto taken =
                take_number(changes, key, *target, 1, 3650, 0, "a number of days from 1 to 3650");
            !taken) {
            return std::unexpected(taken.error());
        }
    }
    // Filled in before the check, so a cleared level means info.
    if (next.loglevel.empty()) next.loglevel = "info";
    if (!parse_log_level(next.loglevel)) {
        return std::unexpected(std::string("loglevel must be one of debug, info, warn, error"));
    }
    // Only the prefix is checked, in lower case; an empty address is allowed.
    if (!next.label_server.empty() && !next.label_server.starts_with("https://") &&
        !next.label_server.starts_with("http://")) {
        return std::unexpected(std::string("label_server must be an http or https address"));
    }
    if (next.agent_name.empty()) next.agent_name = AgentConfig{}.agent_name;
    return next;
}

// An empty text means the file was loaded or does not exist yet, and other text is a notice that
// the defaults replaced an unusable file. An error means the file could not be read or set aside.
Result<std::string> ConfigStore::load() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    if (!fs::exists(file_, ec)) {
        config_ = AgentConfig{};
        return std::string();
    }
    auto text = read_whole_file(file_);
    if (!text) return std::unexpected(text.error());
    // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
    auto doc = json::parse(*text, nullptr, false);
    auto loaded = doc.is_discarded() ? Result<AgentConfig>(std::unexpected(std::string("not JSON")))
                                     : apply_config_changes(AgentConfig{}, doc);
    if (loaded) {
        config_ = std::move(*loaded);
        return std::string();
    }
    // Set before the rename, so the defaults hold even if that fails.
    config_ = AgentConfig{};
    // Moving the file keeps its content out of reach of the next save. The suffix is the time in
    // seconds, which tells one set-aside file from another.
    fs::path aside = file_;
    aside += ".broken-" +
             std::to_string(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    fs::rename(file_, aside, ec);
    if (ec) return std::unexpected("Could not set aside " + file_.string() + ": " + ec.message());
    return "Configuration " + file_.string() + " was unusable (" + loaded.error() +
           "); kept it as " + aside.string() + " and started from the defaults";
}

// Returns a copy made under the lock, so a later save does not change what the caller holds.
AgentConfig ConfigStore::get() const {
    std::lock_guard lock(mutex_);
    return config_;
}

// The file comes first and memory second: if the write fails, get() still returns the old
// settings. The lock is held through the write, so two saves cannot leave file and memory
// disagreeing.
Status ConfigStore::save(const AgentConfig& config) {
    std::lock_guard lock(mutex_);
    // Readable by the owner alone, since the text includes the client secret.
    auto written = write_file_atomically(file_, config_to_json(config).dump(2) + "\n",
                                         fs::perms::owner_read | fs::perms::owner_write);
    if (!written) return written;
    config_ = config;
    return {};
}

}  // namespace norvanta::refagent
