// The WinHTTP client against real servers on the build host (under Wine in `make test`): a
// release server over https://localhost with a certificate from a test CA in the user's Root
// store, one whose CA is trusted nowhere, and one over plain HTTP. http_win_test.sh starts them
// and names their ports in NORVANTA_TEST_HTTPS_PORT, NORVANTA_TEST_UNTRUSTED_PORT and
// NORVANTA_TEST_PLAIN_PORT. WinHTTP refuses certificates for 127.0.0.1 even with an IP address
// in them, so every address names localhost.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/process.h"
#include "updater/http.h"

namespace norvanta::updater {
namespace {

using namespace std::chrono_literals;

std::string port(const char* variable) {
    return os::environment_variable(variable).value_or("0");
}

// The bodies the script served: byte i is (7 i + 3) mod 256.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((7 * i + 3) % 256);
    return bytes;
}

// The WinHTTP error codes met in the cases.
constexpr int TIMEOUT = 12002;
constexpr int UNRECOGNIZED_SCHEME = 12006;
constexpr int CANNOT_CONNECT = 12029;
constexpr int REDIRECT_FAILED = 12156;
// An untrusted certificate: Windows reports a secure failure (12175); Wine's TLS layer reports
// a secure channel error (12157) for the same refusal.
const std::set<int> UNTRUSTED = {12175, 12157};

struct Progress {
    int starts = 0;
    std::optional<std::uint64_t> length;
    std::uint64_t received = 0;
    int chunks = 0;
};

struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout = 0ms;
    std::string accept = "application/octet-stream";
    // A response: its status and body, and whether progress was reported (for 2xx only) with
    // the body's announced length.
    std::optional<long> status;
    std::string body;
    bool progress = false;
    std::optional<std::uint64_t> announced;
    // Or a failure with one of these codes.
    std::set<int> codes;
};

// "{message} (os error {code})": the code, or nothing when the text has another form.
std::optional<int> os_error_code(const std::string& detail) {
    const std::string marker = " (os error ";
    const auto at = detail.rfind(marker);
    if (at == std::string::npos || at == 0 || !detail.ends_with(")")) return std::nullopt;
    try {
        return std::stoi(detail.substr(at + marker.size()));
    } catch (...) {
        return std::nullopt;
    }
}

TEST(WinHttp, Requests) {
    const std::string https = "https://localhost:" + port("NORVANTA_TEST_HTTPS_PORT");
    const std::string untrusted = "https://localhost:" + port("NORVANTA_TEST_UNTRUSTED_PORT");
    const std::string plain = "http://localhost:" + port("NORVANTA_TEST_PLAIN_PORT");
    ASSERT_NE(https, "https://localhost:0") << "run through http_win_test.sh";
    const std::string body = pattern(300000);

    const Case cases[] = {
        {.name = "ok_with_body_and_progress",
         .url = https + "/body.bin",
         .status = 200,
         .body = body,
         .progress = true,
         .announced = body.size()},
        {.name = "ok_within_a_limit",
         .url = https + "/body.bin",
         .timeout = 20s,
         .status = 200,
         .body = body,
         .progress = true,
         .announced = body.size()},
        {.name = "without_content_length",
         .url = https + "/nolength.bin",
         .status = 200,
         .body = body,
         .progress = true},
        {.name = "no_content", .url = https + "/empty", .status = 204, .progress = true},
        {.name = "not_found_is_a_response_without_progress",
         .url = https + "/missing.bin",
         .status = 404},
        {.name = "server_error_is_a_response", .url = https + "/broken", .status = 500},
        {.name = "relative_redirect_followed",
         .url = https + "/redirect?to=/body.bin",
         .status = 200,
         .body = body,
         .progress = true,
         .announced = body.size()},
        {.name = "absolute_redirect_followed",
         .url = https + "/redirect?to=" + https + "/body.bin",
         .status = 200,
         .body = body,
         .progress = true,
         .announced = body.size()},
        {.name = "five_redirects_followed",
         .url = https + "/redirect?hops=5&to=/body.bin",
         .status = 200,
         .body = body,
         .progress = true,
         .announced = body.size()},
        {.name = "sixth_redirect_refused",
         .url = https + "/redirect?hops=6&to=/body.bin",
         .codes = {REDIRECT_FAILED}},
        {.name = "redirect_to_http_refused",
         .url = https + "/redirect?to=" + plain + "/body.bin",
         .codes = {REDIRECT_FAILED}},
        {.name = "http_refused", .url = plain + "/body.bin", .codes = {UNRECOGNIZED_SCHEME}},
        {.name = "untrusted_certificate_refused",
         .url = untrusted + "/body.bin",
         .codes = UNTRUSTED},
        {.name = "nothing_listening",
         .url = "https://localhost:1/body.bin",
         .codes = {CANNOT_CONNECT}},
        {.name = "server_stalls_before_answering",
         .url = https + "/slow.bin",
         .timeout = 1500ms,
         .codes = {TIMEOUT}},
        {.name = "server_stalls_in_the_body",
         .url = https + "/stalled.bin",
         .timeout = 1500ms,
         .codes = {TIMEOUT}},
        // Every step returns in time, the whole request does not.
        {.name = "body_trickles_past_the_limit",
         .url = https + "/trickle.bin",
         .timeout = 1500ms,
         .codes = {TIMEOUT}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Progress progress;
        HttpRequest request;
        request.url = c.url;
        request.accept = c.accept;
        request.timeout = c.timeout;
        request.on_start = [&](std::optional<std::uint64_t> length) {
            EXPECT_EQ(progress.chunks, 0) << "the start comes before every chunk";
            ++progress.starts;
            progress.length = length;
        };
        request.on_chunk = [&](std::size_t n) {
            progress.received += n;
            ++progress.chunks;
        };
        const auto began = std::chrono::steady_clock::now();
        const auto response = https_get(request);
        const auto took = std::chrono::steady_clock::now() - began;

        if (c.status) {
            ASSERT_TRUE(response) << response.error();
            EXPECT_EQ(response->status, *c.status);
            EXPECT_EQ(response->body.size(), c.body.size());
            EXPECT_TRUE(response->body == c.body);
            EXPECT_EQ(progress.starts, c.progress ? 1 : 0);
            EXPECT_EQ(progress.received, c.progress ? c.body.size() : 0u);
            EXPECT_EQ(progress.length, c.announced);
            if (c.progress && c.body.size() > 65536) {
                EXPECT_GT(progress.chunks, 1);
            }
            continue;
        }
        ASSERT_FALSE(response) << "status " << response->status;
        const std::string prefix = "error sending request for url (" + c.url + "): ";
        ASSERT_TRUE(response.error().starts_with(prefix)) << response.error();
        const std::string detail = response.error().substr(prefix.size());
        const auto code = os_error_code(detail);
        ASSERT_TRUE(code) << detail;
        EXPECT_TRUE(c.codes.contains(*code)) << detail;
        // The message is the one the OS layer gives for the code: WinHTTP's own on Windows. (Wine's
        // winhttp.dll carries no message table, so there every text is "Unknown error".)
        EXPECT_EQ(detail, os::system_error_text(*code));
        if (c.timeout > 0ms) {
            EXPECT_LT(took, c.timeout + 5s) << "the limit holds for the whole request";
            std::printf("figure: '%s' with a %lld ms limit gave up after %lld ms\n", c.name,
                        static_cast<long long>(c.timeout.count()),
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        }
    }
}

TEST(WinHttp, SendsAcceptAndUserAgent) {
    HttpRequest request;
    request.url = "https://localhost:" + port("NORVANTA_TEST_HTTPS_PORT") + "/headers";
    request.accept = "application/json";
    const auto response = https_get(request);
    ASSERT_TRUE(response) << response.error();
    ASSERT_EQ(response->status, 200);
    const auto headers = nlohmann::json::parse(response->body, nullptr, false);
    ASSERT_TRUE(headers.is_object()) << response->body;
    EXPECT_EQ(headers.value("accept", ""), "application/json");
    EXPECT_EQ(headers.value("user_agent", ""), updater_user_agent());
}

}  // namespace
}  // namespace norvanta::updater
