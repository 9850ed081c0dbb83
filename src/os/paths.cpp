// The portable part of the known folders: reading the user's folder settings.
#include <string>

#include "os/paths.h"

namespace norvanta::os {

std::optional<std::filesystem::path> user_dir_from_config(std::string_view config,
                                                          std::string_view name,
                                                          const std::filesystem::path& home) {
    // For the name "DOWNLOAD" the key is XDG_DOWNLOAD_DIR; the match is case-sensitive.
    const std::string key = "XDG_" + std::string(name) + "_DIR";
    std::optional<std::string> found;
    while (!config.empty()) {
        const std::size_t end = config.find('\n');
        std::string_view line = config.substr(0, end);
        // The last line may lack a newline. It needs its own case, since npos + 1 wraps to 0 and
        // the loop would read the same line forever.
        config = end == std::string_view::npos ? std::string_view() : config.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#' || !line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        // The equals sign and quote must follow the key directly, so a longer name that only
        // begins with the key is passed over, as is an unquoted value.
        if (!line.starts_with("=\"")) continue;
        line.remove_prefix(2);
        // The value is shell-quoted: a backslash takes the next character as it is.
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value.push_back(line[++i]);
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value.push_back(line[i]);
            }
        }
        // A later line replaces an earlier one, but a line without its closing quote leaves the
        // earlier value standing.
        if (closed) found = std::move(value);
    }
    if (!found) return std::nullopt;
    std::filesystem::path folder;
    if (found->starts_with("$HOME")) {
        std::string_view rest = std::string_view(*found).substr(5);
        // "$HOMEWORK/x" leaves "WORK/x" here, which names a different variable and is refused.
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        // The leading slashes had to go first, because joining an absolute path would replace the
        // home folder. With home /home/u, "$HOME/Files" gives /home/u/Files.
        folder = rest.empty() ? home : home / std::filesystem::path(rest);
    } else if (found->starts_with('/')) {
        folder = *found;
    } else {
        return std::nullopt;
    }
    // A folder set to the home folder itself is how a user turns it off.
    if (folder.lexically_normal() == home.lexically_normal() ||
        folder.lexically_normal() == (home / "").lexically_normal()) {
        return std::nullopt;
    }
    return folder;
}

}  // namespace norvanta::os
