/*
 * Checks the agent health probe at three levels: judging the raw bytes of an answer, probing one
 * port once, and probing repeatedly until a deadline. The judging tests need no network. The
 * others start a scripted loopback server, point the options at its port and compare the verdict,
 * sometimes also what the server counted or recorded. Most cases are table rows that differ from
 * an accepted answer in one respect, so a failing row names the rule that changed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "agent/health.h"
#include "support/loopback_server.h"

namespace norvanta::agent {
namespace {

using test::LoopbackServer;
using test::ServerScript;

// The accepted answer from which most rows are built. Its "status" member plays no part in the
// verdict: the row "minimal members" passes without it.
const std::string GOOD_BODY = R"({"product":"norvanta-label-agent","generation":2,"status":"ok"})";

std::string with_headers(const std::string& body) {
    return LoopbackServer::http_answer(body);
}

// One raw answer and the verdict expected for it. The response is a std::string, not a C string,
// because one row carries a NUL byte that must reach the judge.
struct AnswerRow {
    const char* name;
    std::string response;
    bool healthy;
};

TEST(HealthAnswer, Table) {
    // The rows fix these rules: the status code is ignored, the body starts after the first CRLF
    // CRLF, and a text without that separator is judged whole. Product and generation must match
    // exactly, so 2.0 and "2" fail. The huge generation is 2^64 + 2, which would pass as 2 if it
    // were cut to 64 bits. Invalid UTF-8 fails the answer even when it stands in a header.
    const AnswerRow rows[] = {
        {"good", with_headers(GOOD_BODY), true},
        {"status 503 with good body", LoopbackServer::http_answer(GOOD_BODY, 503), true},
        {"no headers at all", GOOD_BODY, true},
        {"minimal members", R"({"product":"norvanta-label-agent","generation":2})", true},
        {"white space around body", with_headers("\r\n \t" + GOOD_BODY + " \n"), true},
        {"members in other order", R"({"generation":2,"product":"norvanta-label-agent"})", true},
        {"escaped product text", R"({"product":"norvanta\u002dlabel-agent","generation":2})", true},
        {"generation 3", R"({"product":"norvanta-label-agent","generation":3})", false},
        {"generation 2.0", R"({"product":"norvanta-label-agent","generation":2.0})", false},
        {"generation 2e0", R"({"product":"norvanta-label-agent","generation":2e0})", false},
        {"generation -2", R"({"product":"norvanta-label-agent","generation":-2})", false},
        {"generation string", R"({"product":"norvanta-label-agent","generation":"2"})", false},
        {"generation missing", R"({"product":"norvanta-label-agent"})", false},
        {"generation huge",
         R"({"product":"norvanta-label-agent","generation":18446744073709551618})", false},
        {"capitalised product", R"({"product":"Norvanta-label-agent","generation":2})", false},
        {"product with blank", R"({"product":"norvanta-label-agent ","generation":2})", false},
        {"product not a string", R"({"product":null,"generation":2})", false},
        {"product missing", R"({"generation":2})", false},
        {"array body", R"([{"product":"norvanta-label-agent","generation":2}])", false},
        {"trailing garbage", with_headers(GOOD_BODY + "x"), false},
        {"second document", with_headers(GOOD_BODY + GOOD_BODY), false},
        {"chunked body",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("3e\r\n") +
             GOOD_BODY + "\r\n0\r\n\r\n",
         false},
        {"invalid utf-8 in headers", "HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n" + GOOD_BODY, false},
        {"invalid utf-8 after body", with_headers(GOOD_BODY + " \xc3"), false},
        {"surrogate encoded", "HTTP/1.1 200 OK\r\nX: \xed\xa0\x80\r\n\r\n" + GOOD_BODY, false},
        {"empty answer", "", false},
        {"nul then garbage after body", with_headers(GOOD_BODY) + std::string("\0junk", 5), false},
        {"headers only", "HTTP/1.1 200 OK\r\n\r\n", false},
        {"bare LF header end is not a separator", "HTTP/1.1 200 OK\n\n" + GOOD_BODY, false},
        {"body after the first blank line only",
         "HTTP/1.1 200 OK\r\n\r\n" + GOOD_BODY + "\r\n\r\n" + GOOD_BODY, false},
        {"non-ascii text elsewhere is fine",
         with_headers(R"({"product":"norvanta-label-agent","generation":2,"note":"caf\u00e9 é"})"),
         true},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    for (const AnswerRow& row : rows) {
        EXPECT_EQ(judge_health_answer(row.response), row.healthy) << row.name;
    }
}

// Sets the port and nothing else, so the probe tests run with the default time limits of
// ProbeOptions.
ProbeOptions on_port(std::uint16_t port) {
    ProbeOptions options;
    options.port = port;
    return options;
}

// A port on which nothing listens: bound once to find a free one, then closed.
std::uint16_t unused_port() {
    std::uint16_t port;
    {
        LoopbackServer server(ServerScript{});
        port = server.port();
    }
    return port;
}

// One server behaviour and the verdict the probe must reach against it. Script members that a row
// leaves out keep their defaults.
struct ProbeRow {
    const char* name;
    ServerScript script;
    bool healthy;
};

TEST(HealthProbe, AgainstLoopbackServers) {
    // Valid JSON with the right product and generation, so only its size can fail it: the padding
    // alone fills the cap, before the other members and the headers are counted.
    const std::string big_body = R"({"product":"norvanta-label-agent","generation":2,"pad":")" +
                                 std::string(HEALTH_ANSWER_CAP, 'a') + "\"}";
    const ProbeRow rows[] = {
        {"good answer", {.answer = with_headers(GOOD_BODY)}, true},
        {"503 with good body", {.answer = LoopbackServer::http_answer(GOOD_BODY, 503)}, true},
        {"no headers at all", {.answer = GOOD_BODY}, true},
        {"slow but under the receive timeout",
         {.answer = GOOD_BODY, .delay = std::chrono::milliseconds(200)},
         true},
        {"accepts and stays silent", {.silent = true}, false},
        {"answers and never closes", {.answer = with_headers(GOOD_BODY), .keep_open = true}, false},
        {"chunked",
         {.answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e\r\n" + GOOD_BODY +
                    "\r\n0\r\n\r\n"},
         false},
        {"trailing garbage", {.answer = with_headers(GOOD_BODY + "garbage")}, false},
        {"invalid utf-8", {.answer = with_headers(GOOD_BODY) + "\xfe"}, false},
        {"wrong product",
         {.answer = with_headers(R"({"product":"other-agent","generation":2})")},
         false},
        {"answer over the cap", {.answer = with_headers(big_body)}, false},
        {"closes without a word", {.answer = ""}, false},
    };
    for (const ProbeRow& row : rows) {
        // A new server for each row, so no connection or script carries over from the row before.
        LoopbackServer server(row.script);
        EXPECT_EQ(probe_agent_health(on_port(server.port())), row.healthy) << row.name;
    }
}

TEST(HealthProbe, SendsExactlyTheRequest) {
    LoopbackServer server({.answer = GOOD_BODY});
    ASSERT_TRUE(probe_agent_health(on_port(server.port())));
    // ASSERT, because the next lines index the first request and must not run on an empty list.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The three lines and the closing blank line take 22 + 17 + 19 + 2 bytes.
    EXPECT_EQ(server.requests()[0].size(), 60u);
}

TEST(HealthProbe, NothingListening) {
    EXPECT_FALSE(probe_agent_health(on_port(unused_port())));
}

TEST(HealthProbe, AnswerJustUnderTheCapPasses) {
    const std::string head = R"({"product":"norvanta-label-agent","generation":2,"pad":")";
    const std::string tail = "\"}";
    // Head and tail take 56 + 2 bytes, so the padding is the cap less 58. The body is sent without
    // headers, which makes it the whole answer.
    const std::string body =
        head + std::string(HEALTH_ANSWER_CAP - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(body.size(), HEALTH_ANSWER_CAP);
    LoopbackServer exact({.answer = body});
    EXPECT_TRUE(probe_agent_health(on_port(exact.port())));
    // White space after the body is allowed, so the added blank can fail this answer only by
    // taking it one byte over the cap.
    LoopbackServer over({.answer = body + " "});
    EXPECT_FALSE(probe_agent_health(on_port(over.port())));
}

// Peers that keep the connection busy without ever finishing an answer. Before the answer had a
// deadline of its own, every byte restarted the receive timeout, so a trickling peer could hold
// the probe (and the UI thread running it) for as long as it kept sending; a good answer sent
// slowly enough even passed in the end.
TEST(HealthProbe, AnswerDeadlineEndsSlowPeers) {
    const std::string trickled = with_headers(GOOD_BODY);  // 150 bytes: 15 s at 100 ms a byte
    const std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n";
    // 17 + 7 + 200 = 224 bytes with no blank line at the end, so the headers never finish.
    const std::string long_headers = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(200, 'a');
    struct Row {
        const char* name;
        ServerScript script;
        // The peer was still far from done when the probe gave up.
        std::size_t most_bytes_sent;
    };
    // The limits count bytes sent, not time. A third of 150 bytes is 50, about 5 s at 100 ms a
    // byte; a third of 224 is 74, about 30 s at 400 ms. The last two rows send without a trickle,
    // so their limit is the full text and the verdict is what matters.
    const Row rows[] = {
        {"good answer, one byte every 100 ms",
         {.answer = trickled, .trickle = std::chrono::milliseconds(100)},
         trickled.size() / 3},
        {"one byte every 400 ms, never finishing",
         {.answer = long_headers, .keep_open = true, .trickle = std::chrono::milliseconds(400)},
         long_headers.size() / 3},
        {"headers, then a stall", {.answer = headers, .keep_open = true}, headers.size()},
        {"good answer, never closing",
         {.answer = with_headers(GOOD_BODY), .keep_open = true},
         trickled.size()},
    };
    for (const Row& row : rows) {
        LoopbackServer server(row.script);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(probe_agent_health(on_port(server.port()))) << row.name;
        // The time taken is only printed, never checked, so a slow machine cannot fail the test
        // through it.
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_LE(server.bytes_sent(), row.most_bytes_sent) << row.name;
        std::printf("figure: probe against '%s' gave up after %lld ms\n", row.name,
                    static_cast<long long>(took.count()));
    }
}

// The counterpart of the first slow peer above: the same 150 bytes, but at 1 ms each they need
// only about 0.15 s.
TEST(HealthProbe, AnswerWithinTheDeadlinePasses) {
    // Slow pieces that together stay inside the deadline are judged as before.
    LoopbackServer server(
        {.answer = with_headers(GOOD_BODY), .trickle = std::chrono::milliseconds(1)});
    EXPECT_TRUE(probe_agent_health(on_port(server.port())));
}

// Limits short enough for a test, yet with room for several probes: 600 ms holds twelve spacings
// of 50 ms.
WaitOptions short_wait(std::uint16_t port) {
    WaitOptions options;
    options.probe.port = port;
    options.deadline = std::chrono::milliseconds(600);
    options.spacing = std::chrono::milliseconds(50);
    return options;
}

TEST(HealthWait, HealthyAtTheFirstProbe) {
    LoopbackServer server({.answer = GOOD_BODY});
    EXPECT_TRUE(wait_for_agent_health(short_wait(server.port())));
    // Exactly one connection shows that the wait stops at the first healthy answer.
    EXPECT_EQ(server.connections(), 1);
}

// The server answers promptly but with the wrong product, so a wrong answer must lead to another
// probe and not end the wait early.
TEST(HealthWait, KeepsProbingUntilTheDeadline) {
    LoopbackServer server({.answer = with_headers(R"({"product":"other","generation":2})")});
    EXPECT_FALSE(wait_for_agent_health(short_wait(server.port())));
    // Probes are spaced, not back to back: a handful in 600 ms, at least two.
    EXPECT_GE(server.connections(), 2);
}

TEST(HealthWait, NoAgentAtAll) {
    EXPECT_FALSE(wait_for_agent_health(short_wait(unused_port())));
}

// The server would pass a probe, so the false result can come only from the deadline, which has to
// be checked before the first connection is made.
TEST(HealthWait, ZeroDeadlineProbesNever) {
    LoopbackServer server({.answer = GOOD_BODY});
    WaitOptions options = short_wait(server.port());
    options.deadline = std::chrono::milliseconds(0);
    EXPECT_FALSE(wait_for_agent_health(options));
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace norvanta::agent
