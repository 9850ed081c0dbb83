#include "routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "log.h"

namespace norvanta::refagent {

namespace {

using ordered_json = nlohmann::ordered_json;

void send_json(httplib::Response& res, const ordered_json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, ordered_json{{"error", message}}, status);
}

// Host names under which the loopback agent may be addressed; any other Host header means a
// name that was pointed at this machine from outside (DNS rebinding).
bool is_loopback_host(const std::string& host) {
    if (host.empty()) return true;
    std::string name = host;
    if (name.starts_with('[')) {
        auto close = name.find(']');
        name = close == std::string::npos ? name : name.substr(0, close + 1);
    } else if (auto colon = name.rfind(':'); colon != std::string::npos) {
        name.resize(colon);
    }
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

}  // namespace

void install_routes(httplib::Server& server, AgentContext& context) {
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!is_loopback_host(req.get_header_value("Host"))) {
            send_error(res, 403, "Host not allowed");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Origin")) {
            // Any web page in the user's browser can reach the loopback port; only the
            // dashboard may read the answers.
            if (req.get_header_value("Origin") != PAGE_ORIGIN) {
                send_error(res, 403, "Origin not allowed");
                return httplib::Server::HandlerResponse::Handled;
            }
            res.set_header("Access-Control-Allow-Origin", PAGE_ORIGIN);
            res.set_header("Vary", "Origin");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Options(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Content-Type, Accept");
        res.set_header("Access-Control-Max-Age", "600");
    });

    server.Get("/health", [&context](const httplib::Request&, httplib::Response& res) {
        send_json(res, ordered_json{{"product", "norvanta-label-agent"},
                                    {"generation", 2},
                                    {"status", "ok"},
                                    {"version", context.version}});
    });

    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            send_error(res, res.status,
                       res.status == 404
                           ? std::string("Not found")
                           : "Request failed with status " + std::to_string(res.status));
        }
    });
    server.set_exception_handler(
        [&context](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
            context.log.write(LogLevel::error, "Request failed: " + req.method + " " + req.path);
            send_error(res, 500, "Internal error");
        });
    server.set_logger([&context](const httplib::Request& req, const httplib::Response& res) {
        context.log.write(LogLevel::info,
                          req.method + " " + req.path + " " + std::to_string(res.status));
    });
}

}  // namespace norvanta::refagent
