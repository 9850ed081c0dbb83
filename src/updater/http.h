// HTTPS requests of the updater, over libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/error.h"

namespace norvanta::updater {

struct HttpRequest {
    std::string url;
    std::string accept;                    // the Accept header
    std::chrono::milliseconds timeout{0};  // whole request; zero: no limit
    std::string extra_ca_file;             // trusted in addition to the system's CAs; may be empty
    // Called once before the first body byte (or at the end of an empty body) with the
    // announced length, then once per received chunk.
    std::function<void(std::optional<std::uint64_t> content_length)> on_start;
    std::function<void(std::size_t chunk_length)> on_chunk;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// GET over HTTPS only (redirects included). A network or TLS failure is the error; any HTTP
// status is a response. Blocks the calling thread.
[[nodiscard]] Result<HttpResponse> https_get(const HttpRequest& request);

// True when `url` is an absolute https address with a host (the scheme in any letter case).
[[nodiscard]] bool is_absolute_https_url(std::string_view url);

// `url` as it may be written to a log: scheme, host, port and path only, so that user names,
// passwords and query parameters (where tokens travel) never leave the program.
[[nodiscard]] std::string url_for_log(std::string_view url);

// The user-agent text the updater sends.
[[nodiscard]] std::string updater_user_agent();

}  // namespace norvanta::updater
