/*
 * Works out where the agent's files live and checks values that come from outside. The install
 * root is settled first, then the data directory, then the runtime directory, because each default
 * builds on the one before. The list of storage folders drives directory creation here as well as
 * measuring and clean-up in maintenance.cpp.
 */
#include "paths.h"

#include <charconv>
#include <system_error>

namespace norvanta::refagent {

namespace fs = std::filesystem;

namespace {

// A variable set to an empty text counts as unset, so the defaults apply.
fs::path env_path(const EnvLookup& env, const char* name) {
    const char* value = env(name);
    if (value == nullptr || *value == '\0') return {};
    return fs::path(value);
}

}  // namespace

fs::path AgentPaths::pdf_of(std::string_view job_id) const {
    return pdfs_dir() / (std::string(job_id) + ".pdf");
}

fs::path AgentPaths::svg_of(std::string_view job_id) const {
    return svgs_dir() / (std::string(job_id) + "_1.svg");
}

AgentPaths resolve_agent_paths(const EnvLookup& env, const fs::path& cwd) {
    AgentPaths paths;
    paths.install_root = env_path(env, "NORVANTA_INSTALL_ROOT");
    paths.data_dir = env_path(env, "NORVANTA_DATA_DIR");
    paths.runtime_dir = env_path(env, "NORVANTA_RUNTIME_DIR");
    // With only a data directory of /srv/agent/data, the root becomes /srv/agent and the runtime
    // directory /srv/agent/data/runtime. A bare relative name such as "data" has no parent, so
    // `cwd` is used.
    if (paths.install_root.empty()) {
        paths.install_root = paths.data_dir.empty() || !paths.data_dir.has_parent_path()
                                 ? cwd
                                 : paths.data_dir.parent_path();
    }
    if (paths.data_dir.empty()) paths.data_dir = paths.install_root / "data";
    if (paths.runtime_dir.empty()) paths.runtime_dir = paths.data_dir / "runtime";
    return paths;
}

Result<std::uint16_t> parse_frontend_port(const char* value) {
    if (value == nullptr) return DEFAULT_FRONTEND_PORT;
    std::string_view text(value);
    unsigned port = 0;
    // Parsing stops at the first non-digit, so "80x" is caught by the `end` check. "70000" parses
    // and is caught by the range check.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port == 0 ||
        port > 65535) {
        return std::unexpected("NORVANTA_FRONTEND_PORT is not a port number: " + std::string(text));
    }
    return static_cast<std::uint16_t>(port);
}

std::vector<StorageFolder> storage_folders(const AgentPaths& paths) {
    // `run_maintenance` picks its rules by these kind names, so a renamed kind would silently drop
    // out of clean-up.
    return {
        {"logs", paths.data_dir / "logs"},
        {"updates", paths.data_dir / "updates"},
        {"backups", paths.install_root / "app-backups"},
        {"cache", paths.runtime_dir / "cache"},
        {"pdfs", paths.runtime_dir / "pdfs"},
        {"svgs", paths.runtime_dir / "svgs"},
        {"pictures", paths.runtime_dir / "pictures"},
    };
}

Status create_agent_directories(const AgentPaths& paths) {
    std::vector<fs::path> dirs = {paths.data_dir, paths.runtime_dir};
    for (const auto& folder : storage_folders(paths)) dirs.push_back(folder.path);
    for (const auto& dir : dirs) {
        std::error_code ec;
        // An existing directory is no error, so this can run at every start.
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected("Could not create " + dir.string() + ": " + ec.message());
    }
    return {};
}

bool is_valid_job_id(std::string_view id) {
    if (id.empty()) return false;
    // The dot is not accepted, so neither ".." nor a file extension can pass.
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace norvanta::refagent
