// The page's way to the agent: which requests pass, what reaches the agent, and what comes back,
// against real loopback servers that play agents, good and hostile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "agent/relay.h"
#include "support/loopback_server.h"

namespace norvanta::agent {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::ServerScript;

// Serves both as the prefix of the request addresses and as the Origin that the relay sends to the
// agent.
constexpr std::string_view PAGE = "norvanta://localhost";

// relay_target works as an allow list: it returns the path and query without the leading "/agent"
// when method, path and query all fit a known request, and nothing otherwise. So "/agent/status"
// becomes "/status" for GET but is refused for POST, and the jobs list passes with the one page
// and size shown, not with page=2. A fragment is cut off rather than refused.
TEST(RelayTarget, OnlyThePagesOwnRequestsPass) {
    struct Row {
        const char* method;
        // A std::string and not a C string, because the last row holds a NUL byte in the middle
        // and passes its length of 23 explicitly; a C string would end at "a".
        std::string uri;
        std::optional<std::string> target;
    };
    const Row rows[] = {
        {"GET", "/agent/status", "/status"},
        {"GET", "/agent/restart", "/restart"},
        {"POST", "/agent/maintenance/run", "/maintenance/run"},
        {"GET", "/agent/retrieveConfig", "/retrieveConfig"},
        {"POST", "/agent/changeServerSettings", "/changeServerSettings"},
        {"GET", "/agent/jobs?page=1&pageSize=20", "/jobs?page=1&pageSize=20"},
        {"POST", "/agent/refresh/jobs?page=1&pageSize=20", "/refresh/jobs?page=1&pageSize=20"},
        {"POST", "/agent/jobs/delete-local", "/jobs/delete-local"},
        {"GET", "/agent/getPrinters", "/getPrinters"},
        {"POST", "/agent/refresh/printers", "/refresh/printers"},
        {"GET", "/agent/logs/recent?lines=180", "/logs/recent?lines=180"},
        {"GET", "/agent/svgs/job-1/preview", "/svgs/job-1/preview"},
        // The id stays as the page encoded it: no line break, no extra path segment.
        {"GET", "/agent/svgs/a%0D%0Ab/preview", "/svgs/a%0D%0Ab/preview"},
        {"GET", "/agent/svgs/a%2Fb%3Fc/preview", "/svgs/a%2Fb%3Fc/preview"},
        {"GET", "/agent/status#top", "/status"},
        // Another method, path or query.
        {"POST", "/agent/status", std::nullopt},
        {"DELETE", "/agent/status", std::nullopt},
        {"OPTIONS", "/agent/changeServerSettings", std::nullopt},
        {"GET", "/agent/changeServerSettings", std::nullopt},
        {"GET", "/agent/status?x=1", std::nullopt},
        {"GET", "/agent/jobs", std::nullopt},
        {"GET", "/agent/jobs?page=2&pageSize=20", std::nullopt},
        {"GET", "/agent/health", std::nullopt},
        {"GET", "/agent/pdfs/job-1", std::nullopt},
        {"GET", "/agent/svgs/a/b/preview", std::nullopt},
        {"GET", "/agent/svgs/../preview", std::nullopt},
        {"GET", "/agent/svgs//preview", std::nullopt},
        {"GET", "/agent/svgs/a/preview?x", std::nullopt},
        {"GET", "/agent/", std::nullopt},
        {"GET", "/agent", std::nullopt},
        {"GET", "/agentstatus", std::nullopt},
        {"GET", "/agent%2Fstatus", std::nullopt},
        {"GET", "/status", std::nullopt},
        // Bytes outside 0x21-0x7E.
        {"GET", "/agent/svgs/a b/preview", std::nullopt},
        {"GET", "/agent/svgs/a\r\nb/preview", std::nullopt},
        {"GET", "/agent/svgs/a\x7F/preview", std::nullopt},
        {"GET", "/agent/svgs/caf\xC3\xA9/preview", std::nullopt},
        {"GET", std::string("/agent/svgs/a\0b/preview", 23), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + std::string(" ") + row.uri);
        // Compares the optional as a whole, so a refusal and an accepted target cannot be mistaken
        // for each other.
        EXPECT_EQ(relay_target(row.method, std::string(PAGE) + row.uri), row.target);
    }
    // An address that does not parse and one without a path are both refused instead of being read
    // as some default target.
    EXPECT_EQ(relay_target("GET", "no address"), std::nullopt);
    EXPECT_EQ(relay_target("GET", "norvanta://localhost"), std::nullopt);
}

// One exchange through a relay of its own, waited for.
struct Outcome {
    std::optional<RelayAnswer> answer;
    std::vector<std::string> requests;
};

// Returns the first header whose name matches exactly, including its case. An absent header gives
// nullopt, which the tests tell apart from a header with an empty value.
std::optional<std::string> header(const RelayAnswer& answer, std::string_view name) {
    for (const auto& [key, value] : answer.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// Settings for a relay aimed at a test server. The owner check is a stub that accepts or refuses
// every connection according to owner_ok, which it captures by value because it is called after
// this function has returned.
RelaySettings settings_for(std::uint16_t port, bool owner_ok = true) {
    return RelaySettings{
        .port = port,
        .origin = std::string(PAGE),
        .owner_check = [owner_ok](std::uint16_t, std::uint16_t) -> Status {
            if (owner_ok) return {};
            return std::unexpected(std::string("the server end belongs to another user"));
        },
        .exchange_limit = [](std::string_view) { return 1500ms; },
    };
}

// Turns the callback interface into a blocking call: done fulfils the promise and the future waits
// for it.
std::optional<RelayAnswer> exchange(Relay& relay, RelayRequest request) {
    std::promise<RelayAnswer> promise;
    auto future = promise.get_future();
    relay.forward({.request = std::move(request),
                   .done = [&promise](RelayAnswer answer) { promise.set_value(std::move(answer)); },
                   .cancelled = [] { return false; }});
    // Well above the 1.5 second exchange limit, so nullopt means that the relay gave no answer at
    // all; a slow agent still yields a 502 from the relay itself.
    if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// The fields are method, target, Accept, Content-Type and body. An empty one of the last three
// means that nothing is sent for it.
const RelayRequest STATUS{"GET", "/status", "application/json", "", ""};

// Each row scripts one agent answer and states what the page gets. A complete answer passes with
// its status and body, even an error such as 409. One that is too large, malformed, cut short or
// late is replaced as a whole by a 502 with a plain text reason, so the page does not see part of
// it. The first row also sends headers that must be dropped, among them a forged X-Norvanta-Relay.
TEST(Relay, Forwarding) {
    // One byte over the cap, the smallest body that has to be refused.
    const std::string big(RELAY_ANSWER_LIMIT + 1, 'x');
    struct Row {
        const char* name;
        ServerScript script;
        RelayRequest request;
        int status;
        // Empty when the answer came from the agent, which lets the page tell an error of the
        // agent from one of the relay.
        std::optional<std::string> relay_header;  // the relay's own failure
        std::string body;
        std::optional<std::string> content_type;
    };
    const std::vector<Row> rows = {
        {"status",
         {.answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                    "Cache-Control: no-store\r\nSet-Cookie: a=b\r\n"
                    "Access-Control-Allow-Origin: *\r\nX-Norvanta-Relay: other-user\r\n\r\n{}"},
         STATUS,
         200,
         std::nullopt,
         "{}",
         "application/json"},
        {"an error of the agent with its text",
         {.answer = "HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\n"
                    "Content-Length: 17\r\n\r\n{\"error\":\"busy\"}\n"},
         {"POST", "/jobs/delete-local", "application/json", "application/json", R"({"jobIds":[]})"},
         409,
         std::nullopt,
         "{\"error\":\"busy\"}\n",
         "application/json"},
        {"a thumbnail",
         {.answer = "HTTP/1.1 200 OK\r\nContent-Type: image/svg+xml\r\nContent-Length: 36\r\n\r\n"
                    "<svg><script>alert(1)</script></svg>"},
         {"GET", "/svgs/j1/preview", "image/*", "", ""},
         200,
         std::nullopt,
         "<svg><script>alert(1)</script></svg>",
         "image/svg+xml"},
        {"an answer over the cap is never passed on half",
         {.answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                    "\r\n\r\n" + big},
         STATUS,
         502,
         "bad-answer",
         "The agent's answer was larger than 16 MiB",
         "text/plain; charset=utf-8"},
        {"a malformed answer",
         {.answer = "HTTX/9 what\r\n\r\n"},
         STATUS,
         502,
         "bad-answer",
         "The agent's answer could not be read",
         "text/plain; charset=utf-8"},
        {"closed mid-body",
         {.answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"agent\":"},
         STATUS,
         502,
         "bad-answer",
         "The agent's answer could not be read",
         "text/plain; charset=utf-8"},
        {"trickles past the limit",
         {.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", .trickle = 200ms},
         STATUS,
         502,
         "bad-answer",
         "The agent did not finish its answer in time",
         "text/plain; charset=utf-8"},
        {"takes the connection and never answers",
         {.silent = true},
         STATUS,
         502,
         "bad-answer",
         "The agent did not finish its answer in time",
         "text/plain; charset=utf-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A server and a relay for each row, so no connection or script carries over. The relay is
        // declared second and therefore destroyed first, while its server still exists.
        LoopbackServer server(row.script);
        auto relay = Relay::start(settings_for(server.port()));
        ASSERT_TRUE(relay) << relay.error();
        const auto answer = exchange(**relay, row.request);
        ASSERT_TRUE(answer) << "no answer";
        EXPECT_EQ(answer->status, row.status);
        EXPECT_EQ(answer->body, row.body);
        EXPECT_EQ(header(*answer, "Content-Type"), row.content_type);
        // In the first row the agent itself sends "other-user" here; expecting no header proves
        // that the value is not taken from the agent.
        EXPECT_EQ(header(*answer, "X-Norvanta-Relay"), row.relay_header);
        // The agent's content gets no rights in the page's origin, and none of its other headers.
        EXPECT_EQ(header(*answer, "Content-Security-Policy"), "sandbox; default-src 'none'");
        EXPECT_EQ(header(*answer, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header(*answer, "Set-Cookie"), std::nullopt);
        EXPECT_EQ(header(*answer, "Access-Control-Allow-Origin"), std::nullopt);
        // A closed list: any header beyond these five fails the test, so passing on a new one has
        // to be decided here as well.
        for (const auto& [key, value] : answer->headers) {
            EXPECT_TRUE(key == "Content-Type" || key == "Cache-Control" ||
                        key == "Content-Security-Policy" || key == "X-Content-Type-Options" ||
                        key == "X-Norvanta-Relay")
                << key;
        }
    }
}

// A request as the agent received it: its request line, its header lines sorted, its body.
struct Split {
    std::string line;
    // A set, so that two requests compare equal whatever order their header lines were sent in.
    std::set<std::string> headers;
    std::string body;
    // Compares line, headers and body together, so an unexpected extra header fails just as a
    // missing one does.
    bool operator==(const Split&) const = default;
};

// Cuts a raw request at the first blank line and then takes the head apart line by line. For "GET
// / HTTP/1.1\r\nHost: x\r\n\r\nab" the head is 23 characters long and the body "ab" starts at 27.
Split split(const std::string& request) {
    Split parts;
    const auto head_end = request.find("\r\n\r\n");
    // Without a blank line the search gives npos, and the minimum turns that into the whole text:
    // everything is head and the body stays empty.
    std::string_view head(request.data(), std::min(head_end, request.size()));
    if (head_end != std::string::npos) parts.body = request.substr(head_end + 4);
    bool first = true;
    while (!head.empty()) {
        // The last line has no line break after it, so the end is clamped to what is left before 2
        // is added to it below.
        const auto end = std::min(head.find("\r\n"), head.size());
        const std::string line(head.substr(0, end));
        // Skips the line and its break. In the example the first pass removes 14 + 2 characters;
        // the last would remove 7 + 2 from the 7 that remain, which remove_prefix does not allow,
        // hence the minimum.
        head.remove_prefix(std::min(end + 2, head.size()));
        if (first) {
            parts.line = line;
            first = false;
        } else {
            parts.headers.insert(line);
        }
    }
    return parts;
}

// GoogleTest finds this overload by its argument type and uses it to show both sides when a
// comparison of two Split values fails.
void PrintTo(const Split& split, std::ostream* out) {
    *out << split.line << " |";
    for (const auto& line : split.headers) *out << " " << line << " |";
    *out << " " << split.body;
}

// What reaches the agent: the method, the target as the page's engine gave it, the body, and
// only Accept, Content-Type and the page's Origin of the headers.
TEST(Relay, WhatReachesTheAgent) {
    LoopbackServer server({.answer = LoopbackServer::http_answer("OK")});
    auto relay = Relay::start(settings_for(server.port()));
    ASSERT_TRUE(relay) << relay.error();
    const std::string body = R"({"agent_name":"n","loglevel":"info"})";
    ASSERT_TRUE(exchange(
        **relay, {"POST", "/changeServerSettings", "text/plain", "application/json", body}));
    // The escapes must arrive as they were: decoded, %0D%0A would break the request line in two
    // and %2F would add a path segment. The empty fields check that no Accept or Content-Type is
    // made up.
    ASSERT_TRUE(exchange(**relay, {"GET", "/svgs/a%0D%0A%2Fb/preview", "", "", ""}));
    const auto requests = server.requests();
    // The exchanges were waited for one after the other, so the requests are in the order they
    // were made and can be checked by index.
    ASSERT_EQ(requests.size(), 2u);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(split(requests[0]),
              (Split{"POST /changeServerSettings HTTP/1.1",
                     {"Accept: text/plain", "Content-Length: " + std::to_string(body.size()),
                      "Content-Type: application/json", host, "Origin: norvanta://localhost"},
                     body}));
    // A GET without a body carries no Content-Length either, so just Host and Origin remain.
    EXPECT_EQ(split(requests[1]), (Split{"GET /svgs/a%0D%0A%2Fb/preview HTTP/1.1",
                                         {host, "Origin: norvanta://localhost"},
                                         ""}));
}

TEST(Relay, NothingListening) {
    std::uint16_t port = 0;
    {
        // Borrows a port from a real server and closes it at the end of the scope, which gives a
        // port number with nothing listening on it.
        LoopbackServer closed({});
        port = closed.port();
    }
    auto relay = Relay::start(settings_for(port));
    // Starting the relay succeeds without an agent; the failure shows up in the answer to an
    // exchange.
    ASSERT_TRUE(relay) << relay.error();
    const auto answer = exchange(**relay, STATUS);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502);
    EXPECT_EQ(header(*answer, "X-Norvanta-Relay"), "unreachable");
}

// A server end that is not provably ours gets no byte: the connection is closed unused.
TEST(Relay, OwnerCheckRefusesTheConnectionBeforeAByte) {
    LoopbackServer server({.answer = LoopbackServer::http_answer("{}")});
    // false makes the owner check refuse the connection that the relay has just made.
    auto relay = Relay::start(settings_for(server.port(), false));
    ASSERT_TRUE(relay) << relay.error();
    const auto answer = exchange(**relay, {"POST", "/changeServerSettings", "text/plain",
                                           "application/json", R"({"velkor_client_secret":"s"})"});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502);
    EXPECT_EQ(header(*answer, "X-Norvanta-Relay"), "other-user");
    EXPECT_EQ(answer->body, "Port 49210 is held by a program of another user");
    // Leaves time for bytes sent late to reach the server, so that the check below does not pass
    // merely by looking too soon.
    std::this_thread::sleep_for(100ms);
    // Holds whether the server lists the unused connection as an empty request or does not list it
    // at all.
    for (const auto& request : server.requests()) EXPECT_EQ(request, "");
}

TEST(Relay, RequestBodyOverTheCapIsRefusedUnsent) {
    LoopbackServer server({.answer = LoopbackServer::http_answer("{}")});
    auto relay = Relay::start(settings_for(server.port()));
    ASSERT_TRUE(relay) << relay.error();
    const auto answer =
        exchange(**relay, {"POST", "/changeServerSettings", "text/plain", "application/json",
                           std::string(RELAY_REQUEST_BODY_LIMIT + 1, 'x')});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    // The size is checked before connecting, so the agent does not even see a connection.
    EXPECT_EQ(server.connections(), 0);
}

// A status, a list and twenty thumbnails at once: all answered, on at most six connections at a
// time; a cancelled exchange is dropped unanswered.
TEST(Relay, ManyAtOnceAndCancelled) {
    // The delay makes the exchanges overlap instead of finishing one by one as they are handed
    // over. Even in sequence, 22 times 50 ms is 1.1 seconds, far below the wait of 10 seconds.
    LoopbackServer server({.answer = LoopbackServer::http_answer("{}"), .delay = 50ms});
    auto relay = Relay::start(settings_for(server.port()));
    ASSERT_TRUE(relay) << relay.error();
    std::mutex mutex;
    std::condition_variable changed;
    int answered = 0;
    std::atomic<bool> cancel{false};
    std::atomic<int> cancelled_answers{0};
    for (int i = 0; i < 22; ++i) {
        (*relay)->forward({.request = STATUS,
                           .done =
                               [&](RelayAnswer answer) {
                                   // Guards the count shared with the waiting test, since the
                                   // callbacks may run on a thread of the relay.
                                   std::lock_guard lock(mutex);
                                   // Counts real answers alone: a 502 would leave the total below
                                   // 22, and the wait would then time out and print the number
                                   // reached.
                                   if (answer.status == 200) ++answered;
                                   changed.notify_all();
                               },
                           .cancelled = [] { return false; }});
    }
    (*relay)->forward({.request = STATUS,
                       .done = [&](RelayAnswer) { ++cancelled_answers; },
                       .cancelled = [&] { return cancel.load(); }});
    // Set after the exchange was handed over, so the relay has to ask again later rather than just
    // on entry. It was forwarded last, behind 22 delayed ones.
    cancel = true;
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return answered == 22; })) << answered;
    // Looked at once the 22 others are done, by which time an answer to the cancelled exchange
    // would have had its chance to arrive.
    EXPECT_EQ(cancelled_answers.load(), 0);
}

}  // namespace
}  // namespace norvanta::agent
