#include "printers.h"

#include <cups/cups.h>

#include <algorithm>

namespace norvanta::refagent {

namespace {

// Long enough for a local server, short enough that a missing one never stalls a request.
constexpr auto CUPS_TIMEOUT = std::chrono::milliseconds(700);

std::string cups_state_text(const char* state) {
    if (state == nullptr) return {};
    std::string value(state);
    if (value == "3") return "idle";
    if (value == "4") return "printing";
    if (value == "5") return "stopped";
    return {};
}

}  // namespace

std::optional<std::vector<Printer>> query_cups_printers(const std::string& server,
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
    bool failed = count == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE &&
                  cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND;
    std::vector<Printer> printers;
    for (int i = 0; i < count; ++i) {
        const cups_dest_t& dest = dests[i];
        if (dest.instance != nullptr) continue;
        Printer printer;
        printer.name = dest.name;
        printer.active = true;
        printer.status =
            cups_state_text(cupsGetOption("printer-state", dest.num_options, dest.options));
        printers.push_back(std::move(printer));
    }
    cupsFreeDests(count, dests);
    httpClose(http);
    if (failed) return std::nullopt;
    return printers;
}

std::vector<Printer> demo_printers() {
    return {
        {"Zebra_ZD421", true, true, "idle", "00:07:4D:5A:12:34"},
        {"Brother_QL-820NWB", true, false, "printing", "30:05:5C:8E:41:07"},
        {"Warehouse_Label_2", false, true, "offline", ""},
    };
}

nlohmann::ordered_json printers_to_json(const std::vector<Printer>& printers) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& printer : printers) {
        nlohmann::ordered_json item = {{"name", printer.name},
                                       {"active", printer.active},
                                       {"serverEnabled", printer.server_enabled}};
        if (!printer.status.empty()) item["status"] = printer.status;
        if (!printer.mac_address.empty()) item["macAddress"] = printer.mac_address;
        list.push_back(std::move(item));
    }
    return list;
}

std::vector<Printer> PrinterStore::list(const std::string& cups_server) {
    {
        std::lock_guard lock(mutex_);
        if (loaded_) return printers_;
    }
    return refresh(cups_server);
}

std::vector<Printer> PrinterStore::refresh(const std::string& cups_server) {
    auto found = query_cups_printers(cups_server, CUPS_TIMEOUT);
    std::vector<Printer> now = found ? std::move(*found) : demo_printers();
    std::lock_guard lock(mutex_);
    for (auto& printer : now) {
        auto old = std::find_if(printers_.begin(), printers_.end(),
                                [&](const Printer& p) { return p.name == printer.name; });
        if (old != printers_.end()) printer.server_enabled = old->server_enabled;
    }
    for (const auto& old : printers_) {
        bool still = std::any_of(now.begin(), now.end(),
                                 [&](const Printer& p) { return p.name == old.name; });
        if (!still) {
            Printer gone = old;
            gone.active = false;
            gone.status.clear();
            now.push_back(std::move(gone));
        }
    }
    printers_ = now;
    loaded_ = true;
    return now;
}

}  // namespace norvanta::refagent
