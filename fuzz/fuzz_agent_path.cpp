// The page's way to the agent, fed outside bytes: the target the relay takes from the web view's
// address, and the socket-table rows by which the owner check finds a connection's server end.
// Neither crashes; a passed target is one the agent can be sent as it is; only an ESTABLISHED
// row of the asked-for ends counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/relay.h"
#include "os/socket_owner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const char* method : {"GET", "POST"}) {
        const auto target = norvanta::agent::relay_target(method, input);
        if (!target) continue;
        if (target->empty() || target->front() != '/') std::abort();
        for (const char c : *target) {
            if (c < 0x21 || c > 0x7E) std::abort();
        }
    }
    const auto found = norvanta::os::find_loopback_server_end(input, 49210, 49152, 1000);
    if (found && *found != norvanta::os::ServerEnd::NotFound &&
        input.find("01") == std::string_view::npos) {
        std::abort();  // a server end was found without an ESTABLISHED row
    }
    return 0;
}
