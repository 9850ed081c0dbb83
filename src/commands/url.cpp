// Opening web addresses in the user's default browser.
#include <string>

#include "commands/bodies.h"
#include "os/desktop.h"

namespace norvanta::commands {

Status open_url(std::string_view url) {
    if (!is_supported_url(url)) return std::unexpected(std::string("Unsupported URL"));
    // The launcher's own message (no handler for the scheme, handler not startable) means
    // nothing to the user; the page shows one text for all of them.
    if (Status launched = os::launch_default_uri_handler(url); !launched) {
        return std::unexpected(std::string("Open URL command failed"));
    }
    return {};
}

}  // namespace norvanta::commands
