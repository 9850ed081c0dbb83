// HTTPS requests of the updater, over the platform's HTTP client: libcurl on Linux, WinHTTP on
// Windows (http_<suffix>.cpp). Both give the same statuses, progress calls and error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/error.h"

namespace norvanta::updater {

// Largest body the updater accepts: manifests are small, installers well below this.
inline constexpr std::uint64_t MAX_RESPONSE_BYTES = std::uint64_t{2} * 1024 * 1024 * 1024;

struct HttpRequest {
    std::string url;
    std::string accept;                    // the Accept header
    std::chrono::milliseconds timeout{0};  // whole request, redirects included; zero: no limit
    std::uint64_t max_bytes = MAX_RESPONSE_BYTES;  // a longer body fails the request
    // A CA bundle file trusted in addition to the system's CAs; may be empty. Linux only: on
    // Windows the system certificate store alone decides, so a release server with a private CA
    // needs that CA in the user's or the machine's Root store there.
    std::string extra_ca_file;
    // Called once before the first body byte (or at the end of an empty body) with the
    // announced length, then once per received chunk.
    std::function<void(std::optional<std::uint64_t> content_length)> on_start;
    std::function<void(std::size_t chunk_length)> on_chunk;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// GET over HTTPS only, with the updater's user agent and the request's Accept header. Redirects
// are followed, at most 5, and only to https addresses. A network or TLS failure is the error
// (request_failed_text), a body over the request's max_bytes too (response_too_large_text); any
// HTTP status is a response. Progress is reported only for a 2xx status. Blocks the calling thread.
[[nodiscard]] Result<HttpResponse> https_get(const HttpRequest& request);

// "error sending request for url ({url}): {detail}": the error of a request that got no answer.
[[nodiscard]] std::string request_failed_text(std::string_view url, std::string_view detail);

// "the response from {url} is too large".
[[nodiscard]] std::string response_too_large_text(std::string_view url);

// True when `url` is an absolute https address with a host (the scheme in any letter case).
[[nodiscard]] bool is_absolute_https_url(std::string_view url);

// `url` as it may be written to a log: scheme, host, port and path only, so that user names,
// passwords and query parameters (where tokens travel) never leave the program.
[[nodiscard]] std::string url_for_log(std::string_view url);

// The user-agent text the updater sends.
[[nodiscard]] std::string updater_user_agent();

}  // namespace norvanta::updater
