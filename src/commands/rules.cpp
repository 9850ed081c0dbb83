// The pure rules of the page commands: job identifiers, storage kinds and accepted addresses.
#include <array>
#include <string_view>
#include <utility>

#include "agent/bundle.h"
#include "commands/bodies.h"

namespace norvanta::commands {

bool is_valid_job_id(std::string_view job_id) {
    if (job_id.empty()) return false;
    // Checking bytes is checking code points here: every allowed character is ASCII, and every
    // byte of a multi-byte UTF-8 character is 0x80 or above, so any non-ASCII letter fails.
    for (char c : job_id) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

std::optional<std::filesystem::path> storage_folder(const std::filesystem::path& install_root,
                                                    std::string_view kind) {
    const agent::InstallLayout layout{install_root};
    const std::filesystem::path data = layout.data();
    const std::filesystem::path runtime = layout.runtime();
    if (kind == "logs") return data / "logs";
    if (kind == "updates") return data / "updates";
    if (kind == "backups") return layout.backups();
    if (kind == "cache") return runtime / "cache";
    if (kind == "pdfs") return runtime / "pdfs";
    if (kind == "svgs") return runtime / "svgs";
    if (kind == "pictures") return runtime / "pictures";
    return std::nullopt;
}

namespace {

bool ends_authority(std::string_view rest) {
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

bool is_supported_url(std::string_view url) {
    if (url.starts_with("https://")) return true;
    constexpr std::array<std::string_view, 2> loopback_prefixes{"http://127.0.0.1",
                                                                "http://localhost"};
    for (std::string_view prefix : loopback_prefixes) {
        if (!url.starts_with(prefix)) continue;
        std::string_view rest = url.substr(prefix.size());
        // A bare prefix test would admit "http://localhost.example.com" and
        // "http://localhost@example.com", which reach other hosts in plain HTTP. Only a port
        // may sit between the loopback host and the end of the authority.
        if (!rest.empty() && rest.front() == ':') {
            rest.remove_prefix(1);
            std::size_t digits = 0;
            while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
            if (digits == 0) return false;
            rest.remove_prefix(digits);
        }
        return ends_authority(rest);
    }
    return false;
}

}  // namespace norvanta::commands
