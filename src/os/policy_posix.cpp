#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "os/policy.h"

namespace norvanta::os {
namespace {

constexpr const char* POLICY_FILE = "/etc/norvanta/labels-agent.json";

}  // namespace

std::string update_policy_location() {
    return std::string(POLICY_FILE) + " (updateMode)";
}

Result<std::optional<std::string>> read_update_policy() {
    // No file: no policy. A file that is there and cannot be read is the administrator's
    // setting all the same, unknown to us.
    std::error_code error;
    const auto status = std::filesystem::status(POLICY_FILE, error);
    if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
    if (error) {
        return std::unexpected(std::string(POLICY_FILE) + ": " + system_error_text(error.value()));
    }
    std::ifstream in(POLICY_FILE, std::ios::binary);
    if (!in) return std::unexpected(std::string(POLICY_FILE) + " cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::unexpected(std::string(POLICY_FILE) + " is not a JSON object");
    }
    auto it = json.find("updateMode");
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        return std::unexpected(std::string(POLICY_FILE) + ": updateMode is not a text");
    }
    return it->get<std::string>();
}

// Linux packages need no per-machine installer of this kind; the Debian package asks for the
// administrator's password itself.
bool user_can_install_for_all_users() {
    return true;
}

}  // namespace norvanta::os
