// The printers of the CUPS server.
#include <cups/cups.h>

#include "printers.h"

namespace norvanta::refagent {

namespace {

// Turns the CUPS state number, which arrives as text, into a status word. An absent or different
// value gives an empty string, which `printers_to_json` leaves out.
std::string cups_state_text(const char* state) {
    if (state == nullptr) return {};
    std::string value(state);
    if (value == "3") return "idle";
    if (value == "4") return "printing";
    if (value == "5") return "stopped";
    return {};
}

}  // namespace

std::optional<std::vector<Printer>> query_system_printers(const std::string& server,
                                                          std::chrono::milliseconds timeout) {
    const char* host = server.empty() ? cupsServer() : server.c_str();
    int msec = static_cast<int>(timeout.count());
    http_t* http = httpConnect2(host, ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED,
                                1, msec, nullptr);
    if (http == nullptr) return std::nullopt;
    // Without a callback a timed-out read ends the request instead of waiting on.
    httpSetTimeout(http, static_cast<double>(msec) / 1000.0, nullptr, nullptr);
    cups_dest_t* dests = nullptr;
    int count = cupsGetDests2(http, &dests);
    // A count of zero is ambiguous, so the last CUPS error decides. "Not found" still counts as an
    // answer, with an empty list; other errors end in nullopt, which makes `refresh` use the demo
    // list.
    bool failed = count == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE &&
                  cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND;
    std::vector<Printer> printers;
    for (int i = 0; i < count; ++i) {
        const cups_dest_t& dest = dests[i];
        // An instance is a saved set of options for a queue listed under the same name, and
        // `refresh` matches printers by name.
        if (dest.instance != nullptr) continue;
        Printer printer;
        printer.name = dest.name;
        printer.active = true;
        printer.status =
            cups_state_text(cupsGetOption("printer-state", dest.num_options, dest.options));
        printers.push_back(std::move(printer));
    }
    // The names and states were copied into strings above, so nothing in `printers` points into
    // this array.
    cupsFreeDests(count, dests);
    httpClose(http);
    if (failed) return std::nullopt;
    return printers;
}

}  // namespace norvanta::refagent
