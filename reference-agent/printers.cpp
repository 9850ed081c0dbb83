/*
 * Keeps a table of printers and turns it into JSON. The first `list` finds nothing loaded and goes
 * through `refresh`, which queries the system, merges the answer with the old table by name and
 * stores the result; later `list` calls return that table. One mutex guards the table and its
 * flag, and callers get copies.
 */
#include "printers.h"

#include <algorithm>

namespace norvanta::refagent {

namespace {

// Long enough for a local server, short enough that a missing one never stalls a request.
constexpr auto QUERY_TIMEOUT = std::chrono::milliseconds(700);

}  // namespace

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
    // The block above has released the mutex; `refresh` locks it again, and a std::mutex must not
    // be locked twice by one thread.
    return refresh(cups_server);
}

std::vector<Printer> PrinterStore::refresh(const std::string& cups_server) {
    auto found = query_system_printers(cups_server, QUERY_TIMEOUT);
    // Only a missing answer brings the demo list; an answer with no printers stays empty.
    std::vector<Printer> now = found ? std::move(*found) : demo_printers();
    std::lock_guard lock(mutex_);
    for (auto& printer : now) {
        auto old = std::find_if(printers_.begin(), printers_.end(),
                                [&](const Printer& p) { return p.name == printer.name; });
        if (old != printers_.end()) printer.server_enabled = old->server_enabled;
    }
    // With A and B known and B and C reported, the result is B, C, then A as inactive with no
    // status.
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
