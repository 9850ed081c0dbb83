// The printers the agent sees: the system's printers (the CUPS server's destinations, or the
// Windows print spooler's printers), or a small demo list when the system does not answer.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvanta::refagent {

struct Printer {
    std::string name;
    bool active = false;          // the system reports it now
    bool server_enabled = false;  // the label server routes remote jobs to it
    std::string status;           // e.g. "idle", "printing"; empty when unknown
    std::string mac_address;
};

// The system's printers, or nothing when the system does not answer. With CUPS, those of the
// server at `server` (a host name or a domain socket path; empty for the system's default),
// within about twice `timeout`; on Windows the spooler's local and connected printers, the
// default one first (`server` and `timeout` do not apply).
[[nodiscard]] std::optional<std::vector<Printer>> query_system_printers(
    const std::string& server, std::chrono::milliseconds timeout);

// The stand-in list used on a machine without a print server.
[[nodiscard]] std::vector<Printer> demo_printers();

[[nodiscard]] nlohmann::ordered_json printers_to_json(const std::vector<Printer>& printers);

// The last printer table; printers seen earlier that the system no longer reports stay listed
// as not active, keeping their routing.
class PrinterStore {
  public:
    // The table, read once on first use.
    [[nodiscard]] std::vector<Printer> list(const std::string& cups_server);
    // Asks the system again.
    [[nodiscard]] std::vector<Printer> refresh(const std::string& cups_server);

  private:
    std::vector<Printer> printers_;
    bool loaded_ = false;
    std::mutex mutex_;
};

}  // namespace norvanta::refagent
