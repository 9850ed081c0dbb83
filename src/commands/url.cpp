// Opening web addresses in the user's default browser.
#include <string>

#include "commands/bodies.h"
#include "framework/text.h"
#include "os/desktop.h"

namespace norvanta::commands {

Status open_url(std::string_view url) {
    // The handler gets the address only in URL syntax: on Windows it is substituted into the
    // browser's registered command line, where a quote or a space would end it and start
    // arguments of the page's choosing. Encoding keeps every link working.
    const auto encoded = framework::encode_url(url);
    if (!is_supported_url(url) || !encoded) return std::unexpected(std::string("Unsupported URL"));
    // The launcher's own message (no handler for the scheme, handler not startable) means
    // nothing to the user; the page shows one text for all of them.
    if (Status launched = os::launch_default_uri_handler(*encoded); !launched) {
        return std::unexpected(std::string("Open URL command failed"));
    }
    return {};
}

}  // namespace norvanta::commands
