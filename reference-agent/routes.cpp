/*
 * Sets up the agent's HTTP API and the checks that run before routing. The pre-routing handler
 * tests Host and then Origin and may answer by itself; otherwise a route handler reads its
 * parameters or JSON body through shared helpers, calls the stores in `AgentContext` and replies
 * through `send_json` or `send_file`. Handlers capture the context by reference, so it must
 * outlive the server's use of them. Those that restart the agent fill in their answer first and
 * call `request_restart` last. Worker threads share the two change logs, which lock themselves.
 */
#include "routes.h"

#include <httplib.h>

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config_store.h"
#include "files.h"
#include "jobs.h"
#include "log.h"
#include "maintenance.h"
#include "pairing.h"
#include "platform.h"
#include "printers.h"

namespace norvanta::refagent {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using Request = httplib::Request;
using Response = httplib::Response;

// This limit and the next serve both the range check and the error text, so the two cannot drift
// apart.
constexpr int MAX_PAGE_SIZE = 200;
constexpr int MAX_LOG_LINES = 5000;

void send_json(Response& res, const ordered_json& body, int status = 200) {
    res.status = status;
    // Texts from outside (request paths in the log, file names) may hold bytes that are not
    // UTF-8; they are replaced rather than failing the answer.
    res.set_content(body.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                    "application/json");
}

void send_error(Response& res, int status, const std::string& message) {
    send_json(res, ordered_json{{"error", message}}, status);
}

// Host names under which the loopback agent may be addressed; any other Host header means a
// name that was pointed at this machine from outside (DNS rebinding).
bool is_loopback_host(const std::string& host) {
    // A request without a Host header reads as an empty string and passes.
    if (host.empty()) return true;
    std::string name = host;
    // An IPv6 address contains colons itself, so the port is cut after the bracket: "[::1]:8080"
    // becomes "[::1]". Without a closing bracket the text stays whole and matches no allowed name.
    if (name.starts_with('[')) {
        auto close = name.find(']');
        name = close == std::string::npos ? name : name.substr(0, close + 1);
    } else if (auto colon = name.rfind(':'); colon != std::string::npos) {
        // Drops the port, so "localhost:8080" is compared as "localhost".
        name.resize(colon);
    }
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// A whole query parameter from `low` to `high`; `fallback` when absent.
std::optional<int> int_param(const Request& req, const char* name, int fallback, int low,
                             int high) {
    if (!req.has_param(name)) return fallback;
    std::string text = req.get_param_value(name);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // std::from_chars stops at the first character it cannot use, so "12x" yields 12 with `end`
    // before the x; comparing `end` with the text's end refuses it. A number too large for int
    // sets `ec`.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high) {
        return std::nullopt;
    }
    return value;
}

// The request body as a JSON object, or an error answer already sent.
std::optional<json> json_body(const Request& req, Response& res) {
    // The `false` turns exceptions off: broken JSON comes back as a discarded value and is
    // answered with 400 here, instead of reaching the exception handler's 500.
    auto body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        send_error(res, 400, "Request body is not valid JSON");
        return std::nullopt;
    }
    if (!body.is_object()) {
        send_error(res, 400, "Request body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

void send_file(Response& res, const std::filesystem::path& file, const char* type,
               const char* missing) {
    std::error_code ec;
    // The overload with an error code does not throw; a directory, a missing file or a failed
    // lookup all end in the 404. A regular file that cannot be read gives the 500 below.
    if (!std::filesystem::is_regular_file(file, ec)) {
        send_error(res, 404, missing);
        return;
    }
    auto content = read_whole_file(file);
    if (!content) {
        send_error(res, 500, content.error());
        return;
    }
    // "no-cache" lets a browser keep the file but makes it ask again before reuse; "nosniff" holds
    // it to the declared content type.
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::move(*content), type);
}

// Shared by the plain and the refreshing job routes. Both values come from the query string, so
// this also works for a POST without a body; when absent they are page 1 and 20 jobs.
void send_jobs_page(AgentContext& context, const Request& req, Response& res) {
    auto page = int_param(req, "page", 1, 1, 1000000);
    auto page_size = int_param(req, "pageSize", 20, 1, MAX_PAGE_SIZE);
    if (!page || !page_size) {
        send_error(res, 400,
                   "page must be a positive number and pageSize a number from 1 to " +
                       std::to_string(MAX_PAGE_SIZE));
        return;
    }
    send_json(res, context.jobs.page(*page, *page_size));
}

// Logs `line` at INFO when it differs from the last line of the same topic, so that what polls
// read over and over (pairing, printers) shows once per change.
class ChangeLog {
  public:
    void note(AgentLog& log, const std::string& line) {
        {
            // The lock covers only the comparison and the update, so two threads with the same new
            // line log it once. The write happens after the lock is released and does not hold up
            // other callers.
            std::lock_guard lock(mutex_);
            if (line == last_) return;
            last_ = line;
        }
        log.write(LogLevel::info, line);
    }

  private:
    std::mutex mutex_;
    std::string last_;
};

// Both objects live as long as the process, not the server: after a restart within the same
// process, an unchanged line is not logged again.
ChangeLog pairing_log;
ChangeLog printers_log;

// Builds one line that `ChangeLog` can compare, for example "Printers seen: 2 (A; B, not
// present)". The first separator opens the bracket and later ones are semicolons; with no printers
// there is no bracket to close.
std::string printers_seen(const std::vector<Printer>& printers) {
    std::string line = "Printers seen: " + std::to_string(printers.size());
    const char* sep = " (";
    for (const auto& printer : printers) {
        line += sep + printer.name + (printer.active ? "" : ", not present");
        sep = "; ";
    }
    return printers.empty() ? line : line + ")";
}

// Logs the table and hands the same reference back, so it can be wrapped around a call. Callers
// pass a temporary, which lives only until the end of the full expression; the result must be used
// there and not stored.
const std::vector<Printer>& noted(AgentContext& context, const std::vector<Printer>& printers) {
    printers_log.note(context.log, printers_seen(printers));
    return printers;
}

ordered_json status_of(AgentContext& context) {
    // One copy of the settings serves the whole answer, so the name, the label server and the
    // retention days belong together even if a save happens meanwhile.
    AgentConfig config = context.config.get();
    // The steady clock does not jump when the system time is set, so the uptime cannot go
    // backwards.
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - context.started);
    ordered_json status;
    status["agent"] = {{"state", "ACTIVE"},
                       {"lifecycleState", "ACTIVE"},
                       {"control", {{"stalled", false}}},
                       {"uptime", uptime.count()},
                       {"name", config.agent_name},
                       {"tenantName", "Demo tenant"},
                       {"tenantId", "demo-tenant"},
                       {"version", context.version},
                       {"pid", current_process_id()}};
    // Must be filled in before the log note, which reads the code and expiry back out of it. A
    // change of either one makes a new log line.
    status["onboarding"] =
        context.pairing.current(config.label_server, std::chrono::system_clock::now());
    pairing_log.note(context.log, "Pairing pending: code " +
                                      status["onboarding"]["pairCode"].get<std::string>() +
                                      ", valid until " +
                                      status["onboarding"]["expiresAt"].get<std::string>());
    // Created explicitly as objects, so that with nothing measured they appear as {} and not as
    // null. Both use the same keys, one holding bytes and the other file counts.
    ordered_json storage = ordered_json::object();
    ordered_json files = ordered_json::object();
    for (const auto& usage : measure_storage(context.paths)) {
        storage[usage.kind] = usage.bytes;
        files[usage.kind] = usage.files;
    }
    ordered_json maintenance = {{"storage", storage}, {"files", files}};
    // The key is left out while the history has no last run to give.
    if (auto last = context.maintenance.last_run()) maintenance["lastRun"] = *last;
    maintenance["policy"] = {{"jobDays", config.job_retention_days},
                             {"logDays", config.log_retention_days}};
    status["maintenance"] = maintenance;
    return status;
}

void install_api(httplib::Server& server, AgentContext& context) {
    server.Get("/health", [&context](const Request&, Response& res) {
        send_json(res, ordered_json{{"product", "norvanta-label-agent"},
                                    {"generation", 2},
                                    {"status", "ok"},
                                    {"version", context.version}});
    });

    server.Get("/status",
               [&context](const Request&, Response& res) { send_json(res, status_of(context)); });

    server.Get("/restart", [&context](const Request& req, Response& res) {
        // A restart interrupts printing; unlike a read it must not be triggered by a page that
        // merely embeds this address (such requests carry no Origin).
        if (!is_page_origin(req.get_header_value("Origin"))) {
            send_error(res, 403, "Restart is only accepted from the dashboard");
            return;
        }
        context.log.write(LogLevel::info, "Restart requested");
        send_json(res, ordered_json{{"restarting", true}});
        // Called last, once the answer is in `res`, because it ends serving after the current
        // answer.
        context.request_restart();
    });

    server.Post("/maintenance/run", [&context](const Request& req, Response& res) {
        auto body = json_body(req, res);
        if (!body) return;
        // There is no default: a body of {} is refused rather than taken as a request to delete.
        // `contains` comes first because indexing a missing key would add it as null.
        if (!body->contains("dryRun") || !(*body)["dryRun"].is_boolean()) {
            send_error(res, 400, "dryRun must be true or false");
            return;
        }
        bool dry_run = (*body)["dryRun"].get<bool>();
        AgentConfig config = context.config.get();
        auto report = run_maintenance(
            context.paths, RetentionPolicy{config.job_retention_days, config.log_retention_days},
            context.jobs, context.log.file(), dry_run, std::chrono::system_clock::now());
        // A dry run is only logged; it does not enter the history, so it does not show up as
        // "lastRun" in the status.
        if (dry_run) {
            context.log.write(LogLevel::info,
                              "Maintenance check: " + std::to_string(report.removed) + " items, " +
                                  std::to_string(report.reclaimed_bytes) +
                                  " bytes could be removed");
        } else {
            // The clean-up has already happened at this point, so failing to record it is only a
            // warning and the report is still sent.
            if (auto recorded = context.maintenance.record(report); !recorded) {
                context.log.write(LogLevel::warn, recorded.error());
            }
            context.log.write(LogLevel::info,
                              "Clean-up removed " + std::to_string(report.removed) + " items, " +
                                  std::to_string(report.reclaimed_bytes) + " bytes, " +
                                  std::to_string(report.errors.size()) + " errors");
        }
        send_json(res, report_to_json(report));
    });

    server.Get("/retrieveConfig", [&context](const Request&, Response& res) {
        send_json(res, config_to_json(context.config.get(), context.version));
    });

    server.Post("/changeServerSettings", [&context](const Request& req, Response& res) {
        auto body = json_body(req, res);
        if (!body) return;
        // Works on the value from `get` and yields a new configuration or an error; a refused
        // change returns before anything is saved.
        auto next = apply_config_changes(context.config.get(), *body);
        if (!next) {
            send_error(res, 400, next.error());
            return;
        }
        // The restart is what applies the settings, so they must be saved first. If saving fails,
        // the handler returns without restarting and the agent goes on running.
        if (auto saved = context.config.save(*next); !saved) {
            context.log.write(LogLevel::error, saved.error());
            send_error(res, 500, saved.error());
            return;
        }
        context.log.write(LogLevel::info, "Settings saved; restarting to apply them");
        res.set_content("Settings saved. Restarting.", "text/plain");
        context.request_restart();
    });

    server.Get("/jobs", [&context](const Request& req, Response& res) {
        send_jobs_page(context, req, res);
    });

    // The refresh requests carry no body. They take the reader form so that a client that
    // sends neither a body nor a Content-Length is answered at once instead of after the read
    // timeout.
    server.Post("/refresh/jobs",
                [&context](const Request& req, Response& res, const httplib::ContentReader&) {
                    // A failed reload is not an error for the client: it is logged, and the page
                    // below is served from the jobs already known.
                    if (auto reloaded = context.jobs.reload(); !reloaded) {
                        context.log.write(LogLevel::warn,
                                          "Job refresh kept the known jobs: " + reloaded.error());
                    }
                    send_jobs_page(context, req, res);
                });

    server.Post("/jobs/delete-local", [&context](const Request& req, Response& res) {
        auto body = json_body(req, res);
        if (!body) return;
        if (!body->contains("jobIds") || !(*body)["jobIds"].is_array()) {
            send_error(res, 400, "jobIds must be a list of job ids");
            return;
        }
        std::vector<std::string> ids;
        // All ids are checked and collected before the store is called, so one entry that is not a
        // string, as in ["a", 5], refuses the whole request with nothing deleted.
        for (const auto& id : (*body)["jobIds"]) {
            if (!id.is_string()) {
                send_error(res, 400, "jobIds must be a list of job ids");
                return;
            }
            ids.push_back(id.get<std::string>());
        }
        auto deleted = context.jobs.delete_local(ids);
        if (!deleted) {
            // The store's error carries its own HTTP status, which is passed on unchanged.
            send_error(res, deleted.error().status, deleted.error().message);
            return;
        }
        context.log.write(LogLevel::info,
                          "Deleted " + std::to_string(deleted->size()) + " local jobs");
        send_json(res, ordered_json{{"deleted", *deleted}});
    });

    server.Get("/getPrinters", [&context](const Request&, Response& res) {
        // Reads the stored table; the system is asked only if the table has not been loaded yet.
        // The POST route below asks each time.
        send_json(res, printers_to_json(
                           noted(context, context.printers.list(context.config.get().cups_path))));
    });

    server.Post("/refresh/printers", [&context](const Request&, Response& res,
                                                const httplib::ContentReader&) {
        send_json(res, printers_to_json(noted(
                           context, context.printers.refresh(context.config.get().cups_path))));
    });

    server.Get("/logs/recent", [&context](const Request& req, Response& res) {
        auto lines = int_param(req, "lines", 180, 1, MAX_LOG_LINES);
        if (!lines) {
            send_error(res, 400,
                       "lines must be a number from 1 to " + std::to_string(MAX_LOG_LINES));
            return;
        }
        // The range check keeps the value between 1 and 5000, so the cast cannot turn a negative
        // number into a huge one.
        auto data = context.log.recent_lines(static_cast<std::size_t>(*lines));
        if (!data) {
            send_error(res, 500, data.error());
            return;
        }
        send_json(res, ordered_json{{"file", context.log.file().string()}, {"data", *data}});
    });

    server.Get(R"(/pdfs/([^/]+))", [&context](const Request& req, Response& res) {
        std::string id = req.matches[1];
        // The id goes into a header value and a file path below, so this check must come before
        // both. The route pattern itself only rules out slashes and an empty id.
        if (!is_valid_job_id(id)) {
            send_error(res, 400, "Invalid job ID");
            return;
        }
        res.set_header("Content-Disposition", "inline; filename=\"" + id + ".pdf\"");
        send_file(res, context.paths.pdf_of(id), "application/pdf", "PDF file not found");
    });

    server.Get(R"(/svgs/([^/]+)/preview)", [&context](const Request& req, Response& res) {
        std::string id = req.matches[1];
        if (!is_valid_job_id(id)) {
            send_error(res, 400, "Invalid job ID");
            return;
        }
        // Opened on its own, a drawing must not run anything in this origin.
        res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        send_file(res, context.paths.svg_of(id), "image/svg+xml", "SVG file not found");
    });
}

}  // namespace

// Compares the whole text, so another scheme, an added port or an empty string does not match.
bool is_page_origin(std::string_view origin) {
    return origin == PAGE_ORIGIN || origin == WINDOWS_PAGE_ORIGIN;
}

void install_routes(httplib::Server& server, AgentContext& context) {
    server.set_pre_routing_handler([](const Request& req, Response& res) {
        // Runs before the Origin test, and for requests without an Origin it is the only check
        // made here.
        if (!is_loopback_host(req.get_header_value("Host"))) {
            send_error(res, 403, "Host not allowed");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Browsers leave this header out of some requests, such as a plain page visit, and so do
        // many other clients. Those go on to routing without CORS headers, and a route that needs
        // the dashboard has to check for itself, as /restart does.
        if (req.has_header("Origin")) {
            // Any web page in the user's browser can reach the loopback port; only the
            // dashboard may read the answers.
            const std::string origin = req.get_header_value("Origin");
            if (!is_page_origin(origin)) {
                send_error(res, 403, "Origin not allowed");
                return httplib::Server::HandlerResponse::Handled;
            }
            res.set_header("Access-Control-Allow-Origin", origin);
            // The allowed origin echoes one of two values, so a cache must not reuse one origin's
            // answer for the other.
            res.set_header("Vary", "Origin");
        }
        // Leaves the request to normal routing. The headers set above stay on the response, so the
        // dashboard can read error answers too.
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Answers the preflight a browser sends before a cross-origin POST with a JSON body. The
    // allowed origin was already added by the pre-routing handler, and the browser may reuse the
    // result for 600 seconds.
    server.Options(".*", [](const Request& req, Response& res) {
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Content-Type, Accept");
        res.set_header("Access-Control-Max-Age", "600");
        // A browser engine with local-network checks asks before a page's fetch reaches this
        // loopback port; the pre-routing check above already refused every other origin.
        if (req.get_header_value("Access-Control-Request-Private-Network") == "true") {
            res.set_header("Access-Control-Allow-Private-Network", "true");
        }
    });

    install_api(server, context);

    server.set_error_handler([](const Request&, Response& res) {
        // The server also calls this for error statuses set by the handlers above. Their answers
        // already have a body with a specific message, so only empty ones, such as an unknown
        // path, are filled in.
        if (res.body.empty()) {
            send_error(res, res.status,
                       res.status == 404
                           ? std::string("Not found")
                           : "Request failed with status " + std::to_string(res.status));
        }
    });
    server.set_exception_handler([&context](const Request& req, Response& res, std::exception_ptr) {
        // The exception's own text goes neither to the log nor to the client, which gets a fixed
        // message.
        context.log.write(LogLevel::error, "Request failed: " + req.method + " " + req.path);
        send_error(res, 500, "Internal error");
    });
    // Logged just before the answer goes out, so a client that reads the log next finds it. At
    // DEBUG: the dashboard's own polling would otherwise fill the log it shows.
    server.set_post_routing_handler([&context](const Request& req, Response& res) {
        context.log.write(LogLevel::debug,
                          req.method + " " + req.path + " " + std::to_string(res.status));
    });
}

}  // namespace norvanta::refagent
