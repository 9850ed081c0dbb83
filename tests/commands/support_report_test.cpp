// The support report from real files, a real loopback answer and the system's unzip: what goes
// in, that no planted secret comes out, and how it stays bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "commands/redaction.h"
#include "commands/support_report.h"
#include "support/loopback_server.h"

namespace norvanta::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::LoopbackServer;
using test::ServerScript;

// Every secret the sources below hold; none may appear anywhere in the report.
const std::vector<std::string> SECRETS = {
    "planted-config-secret",
    "planted-client-secret",
    "planted-bearer-credential",
    "planted-query-token",
    "PAIR-7731",
    "planted-status-token",
    "planted-password",
    "planted-cookie",
    "planted-shell-token",
};

const std::vector<std::string> AGENT_LOG = {
    "2026-12-17T10:00:00Z INFO Agent 1.2.3 listening on 127.0.0.1:49210",
    R"(2026-12-17T10:00:01Z DEBUG auth request {"clientId":"front-desk","clientSecret":"planted-client-secret"})",
    "2026-12-17T10:00:02Z DEBUG header Authorization: Bearer planted-bearer-credential",
    "2026-12-17T10:00:03Z INFO callback "
    "https://labels.example/cb?token=planted-query-token&state=ok",
    "2026-12-17T10:00:04Z INFO Pairing pending: code PAIR-7731, valid until 2026-12-17T10:10:00Z",
    "2026-12-17T10:00:05Z DEBUG proxy http://svc:planted-password@proxy.example:3128",
    "2026-12-17T10:00:06Z DEBUG Cookie: session=planted-cookie",
    "2026-12-17T10:00:07Z INFO Printer Zebra ZD421 is ready",
    "2026-12-17T10:00:08Z WARN Label server slow: 2300 ms",
};

const std::vector<std::string> SHELL_LOG = {
    "2026-12-17T09:59:00Z [4242] Shell 2.4.15 starting",
    "2026-12-17T09:59:05Z [4242] Update check: version 2.5.0 is available",
    "2026-12-17T09:59:06Z [4242] Update download failed: "
    "https://releases.example/x?token=planted-shell-token",
    "2026-12-17T09:59:07Z [4242] Startup complete",
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

void write(const fs::path& file, const std::string& text) {
    test::write_file(file, text);
}

// The files of the zip as the system's unzip extracts them.
std::map<std::string, std::string> unzip(const fs::path& zip, const fs::path& into) {
    fs::create_directories(into);
    const std::string command =
        "unzip -qq -o '" + zip.string() + "' -d '" + into.string() + "' > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(into)) {
        if (!entry.is_regular_file()) continue;
        files[fs::relative(entry.path(), into).generic_string()] = test::read_file(entry.path());
    }
    return files;
}

class SupportReportTest : public ::testing::Test {
  protected:
    SupportReportTest() {
        context_.report = {.shell_version = "2.4.15-report",
                           .web_engine = "TestEngine 7.1",
                           .update_settings =
                               "Release endpoint: https://releases.example/latest\n"
                               "Installer: deb (passive)\n"};
        fs::create_directories(downloads());
        const fs::path root = this->root();
        write(root / "current" / "version.json", R"({"version":"1.2.3"})");
        write(root / "current" / "norvanta-agent", "#!/bin/sh\n");
        write(root / "previous" / "version.json", R"({"version":"1.2.2"})");
        write(root / "updater", "updater");
        write(root / "data" / "config.json", json{{"agent_name", "Front desk"},
                                                  {"label_server", "https://labels.example"},
                                                  {"velkor_client_id", "front-desk"},
                                                  {"velkor_client_secret", "planted-config-secret"}}
                                                 .dump(2));
        write(logs() / "norvanta-agent.log", joined(AGENT_LOG));
        write(logs() / "desktop-shell.log", joined(SHELL_LOG));
        write(root / "data" / "runtime" / "pdfs" / "job-5521.pdf", "%PDF");
    }

    fs::path home() const { return temp_.path() / "home of u"; }
    fs::path downloads() const { return home() / "Downloads"; }
    fs::path root() const { return home() / "NorvantaAgent"; }
    fs::path logs() const { return root() / "data" / "logs"; }

    // The agent's answer to both of its reads: health and status fields in one document.
    static std::string agent_answer() {
        json body = {{"product", "norvanta-label-agent"},
                     {"generation", 2},
                     {"version", "1.2.3"},
                     {"agent", {{"name", "Front desk"}, {"state", "ACTIVE"}}},
                     {"onboarding",
                      {{"pairUrl", "https://labels.example/pair?code=PAIR-7731"},
                       {"status", "pending"},
                       {"pairCode", "PAIR-7731"},
                       {"sessionToken", "planted-status-token"}}}};
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
               "Set-Cookie: sid=planted-cookie\r\nContent-Length: " +
               std::to_string(body.dump().size()) + "\r\nConnection: close\r\n\r\n" + body.dump();
    }

    commands::ReportLimits limits(std::uint16_t port) const {
        commands::ReportLimits limits;
        limits.agent.port = port;
        return limits;
    }

    TempDir temp_;
    os::FixedPaths paths_{home(), temp_.path() / "resources", downloads()};
    agent::AgentProcess agent_;
    commands::CommandContext context_{paths_, agent_, os::real_file_system()};
    FakeXdgOpen opener_;
};

TEST_F(SupportReportTest, NoSecretLeavesAndEveryOtherLineStays) {
    LoopbackServer agent({.answer = agent_answer()});
    auto saved = commands::save_support_report(context_, limits(agent.port()));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->parent_path(), downloads());
    EXPECT_TRUE(saved->filename().string().starts_with("norvanta-support-"));
    EXPECT_EQ(saved->extension(), ".zip");
    EXPECT_FALSE(fs::exists(saved->string() + ".part"));

    // The raw bytes first: a stored, uncompressed entry would show a secret here.
    const std::string raw = test::read_file(*saved);
    auto files = unzip(*saved, temp_.path() / "unzipped");
    for (const auto& secret : SECRETS) {
        EXPECT_EQ(raw.find(secret), std::string::npos) << secret << " in the zip's bytes";
        for (const auto& [name, text] : files) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << name;
        }
    }

    for (const char* name :
         {"desktop-shell.log", "agent-logs/norvanta-agent.log", "agent-config.json", "versions.txt",
          "install-root.txt", "agent.txt", "update.txt", "report.txt"}) {
        EXPECT_TRUE(files.contains(name)) << name;
    }
    // Every line without a secret comes through as it was.
    const std::string& agent_log = files["agent-logs/norvanta-agent.log"];
    for (std::size_t i : {0u, 7u, 8u}) {
        EXPECT_NE(agent_log.find(AGENT_LOG[i] + "\n"), std::string::npos) << AGENT_LOG[i];
    }
    EXPECT_EQ(agent_log, commands::redact_text(joined(AGENT_LOG)));
    EXPECT_NE(agent_log.find(R"("clientId":"front-desk")"), std::string::npos);
    for (std::size_t i : {0u, 1u, 3u}) {
        EXPECT_NE(files["desktop-shell.log"].find(SHELL_LOG[i] + "\n"), std::string::npos);
    }
    EXPECT_NE(files["agent-config.json"].find(R"("agent_name": "Front desk")"), std::string::npos);
    EXPECT_NE(files["agent-config.json"].find(R"("velkor_client_id": "front-desk")"),
              std::string::npos);

    const std::string& versions = files["versions.txt"];
    for (const char* line :
         {"Shell: 2.4.15-report\n", "Agent (current bundle): 1.2.3\n",
          "Agent (previous bundle): 1.2.2\n", "Web engine: TestEngine 7.1\n", "Updater: 7 bytes"}) {
        EXPECT_NE(versions.find(line), std::string::npos) << line << " in\n" << versions;
    }
    EXPECT_NE(versions.find("Operating system: "), std::string::npos);

    // Relative paths only: neither the home path nor a job id.
    const std::string& listing = files["install-root.txt"];
    EXPECT_NE(listing.find("  current/norvanta-agent  10 bytes  modified "), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("data/runtime/pdfs: 1 files, 4 bytes"), std::string::npos) << listing;
    EXPECT_NE(listing.find("previous/version.json"), std::string::npos);
    EXPECT_NE(listing.find("staging/: none"), std::string::npos);
    for (const auto& [name, text] : files) {
        EXPECT_EQ(text.find(home().string()), std::string::npos) << name;
        EXPECT_EQ(text.find("job-5521"), std::string::npos) << name;
    }

    const std::string& answers = files["agent.txt"];
    EXPECT_NE(answers.find("is held by: this user"), std::string::npos) << answers;
    EXPECT_NE(answers.find("GET /health:\nHTTP/1.1 200 OK"), std::string::npos) << answers;
    EXPECT_NE(answers.find(R"("state": "ACTIVE")"), std::string::npos) << answers;
    EXPECT_EQ(agent.connections(), 2);

    EXPECT_NE(files["update.txt"].find("Installer: deb (passive)"), std::string::npos);
    EXPECT_NE(files["update.txt"].find("Last update check: " + SHELL_LOG[1]), std::string::npos)
        << files["update.txt"];
    EXPECT_NE(files["report.txt"].find("Nothing was left out."), std::string::npos)
        << files["report.txt"];

    // Shown in the file manager, as a job file is.
    const Invocations calls = opener_.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 1u);
    EXPECT_NE(calls[0][0].find("Downloads"), std::string::npos) << calls[0][0];
}

TEST_F(SupportReportTest, AgentPortHolders) {
    // A port nobody listens on: nothing is asked.
    std::uint16_t free_port = 0;
    {
        LoopbackServer gone({.answer = ""});
        free_port = gone.port();
    }
    auto entries = commands::gather_support_report(paths_, context_.report, limits(free_port));
    std::string answers;
    for (const auto& entry : entries) {
        if (entry.name == "agent.txt") answers = entry.contents;
    }
    EXPECT_NE(answers.find("is held by: nobody"), std::string::npos) << answers;
    EXPECT_NE(answers.find("GET /status:\nnot asked: no program listens"), std::string::npos);

    // Ours, but silent: the read gives up within its deadline and says so.
    LoopbackServer silent({.answer = "", .silent = true});
    auto slow = limits(silent.port());
    slow.agent.answer_deadline = std::chrono::milliseconds(200);
    slow.agent.receive_timeout = std::chrono::milliseconds(100);
    for (const auto& entry : commands::gather_support_report(paths_, context_.report, slow)) {
        if (entry.name == "agent.txt") answers = entry.contents;
    }
    EXPECT_NE(answers.find("GET /health:\nno answer: "), std::string::npos) << answers;
}

TEST_F(SupportReportTest, LongAnswerIsCutAndSaid) {
    LoopbackServer agent(
        {.answer = LoopbackServer::http_answer("{\"log\":\"" + std::string(200'000, 'x') + "\"}")});
    auto small = limits(agent.port());
    small.agent_answer_bytes = 1000;
    std::map<std::string, std::string> files;
    for (auto& entry : commands::gather_support_report(paths_, context_.report, small)) {
        files[entry.name] = entry.contents;
    }
    EXPECT_LT(files["agent.txt"].size(), 3000u);
    EXPECT_NE(files["agent.txt"].find("(cut at 1000 bytes)"), std::string::npos);
    EXPECT_NE(files["report.txt"].find("the /status answer past 1000 bytes"), std::string::npos)
        << files["report.txt"];
}

TEST_F(SupportReportTest, OutOfTimeGivesAPartialReportThatSaysSo) {
    auto none = limits(1);
    none.time = std::chrono::milliseconds(0);
    auto entries = commands::gather_support_report(paths_, context_.report, none);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "report.txt");
    EXPECT_NE(entries[0].contents.find("This report is partial. Left out:\n  the shell's log: the "
                                       "report's time limit of 0 s was reached"),
              std::string::npos)
        << entries[0].contents;
}

TEST_F(SupportReportTest, AgentLogsAreCappedNewestFirst) {
    // 200 MiB in 20 files of 10 MiB, the newest last written.
    const std::string line(1023, 'l');
    std::string block;
    for (int i = 0; i < 1024; ++i) block += line + "\n";
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 20; ++i) {
        const fs::path file = logs() / ("norvanta-agent-" + std::to_string(100 + i) + ".log");
        std::ofstream out(file, std::ios::binary);
        for (int mib = 0; mib < 10; ++mib) out << block;
        out.close();
        fs::last_write_time(file, now - std::chrono::hours(100 - i));
    }
    fs::last_write_time(logs() / "norvanta-agent.log", now);

    LoopbackServer agent({.answer = agent_answer()});
    const auto started = std::chrono::steady_clock::now();
    auto saved = commands::save_support_report(context_, limits(agent.port()));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(saved) << saved.error();
    const auto zip_size = fs::file_size(*saved);
    auto files = unzip(*saved, temp_.path() / "unzipped");
    std::uintmax_t logs_size = 0;
    for (const auto& [name, text] : files) {
        if (name.starts_with("agent-logs/")) logs_size += text.size();
    }
    std::printf(
        "support report of a 200 MiB logs folder: %lld ms, zip %ju bytes, agent logs %ju "
        "bytes unpacked\n",
        static_cast<long long>(took.count()), zip_size, logs_size);
    EXPECT_LE(logs_size, 20u * 1024 * 1024);
    EXPECT_GT(logs_size, 19u * 1024 * 1024);
    EXPECT_LE(zip_size, 21u * 1024 * 1024);
    // The newest files, whole, then the end of the next one; the rest only counted.
    EXPECT_TRUE(files.contains("agent-logs/norvanta-agent.log"));
    EXPECT_EQ(files["agent-logs/norvanta-agent-119.log"].size(), 10u * 1024 * 1024);
    EXPECT_TRUE(files.contains("agent-logs/norvanta-agent-118.log"));
    EXPECT_FALSE(files.contains("agent-logs/norvanta-agent-117.log"));
    EXPECT_NE(files["report.txt"].find("agent-logs/norvanta-agent-118.log: its older part"),
              std::string::npos)
        << files["report.txt"];
    EXPECT_NE(files["report.txt"].find("18 older agent log files (188743680 bytes)"),
              std::string::npos)
        << files["report.txt"];
}

TEST_F(SupportReportTest, UnwritableDestinationFailsAndLeavesNothing) {
    fs::remove_all(downloads());
    write(downloads(), "a file where the folder should be");
    auto saved = commands::save_support_report(context_, limits(1));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Could not write ")) << saved.error();
    EXPECT_EQ(test::read_file(downloads()), "a file where the folder should be");
    for (const auto& entry : fs::directory_iterator(home())) {
        EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
    }
    EXPECT_EQ(opener_.calls().size(), 0u);
}

// Through the dispatcher, as the page calls it: whatever arguments come along are ignored, and
// the answer is the saved file's path. In a network namespace of its own, nobody holds the port.
TEST_F(SupportReportTest, DispatchedCommand) {
    auto answer = commands::dispatch_command(context_, "save_support_report", json::array({1}));
    ASSERT_TRUE(answer && *answer) << outcome(answer);
    const fs::path saved = (*answer)->get<std::string>();
    EXPECT_EQ(saved.parent_path(), downloads());
    EXPECT_TRUE(fs::is_regular_file(saved));
    EXPECT_TRUE(commands::command_waits_for_program("save_support_report"));

    os::FixedPaths no_downloads{home(), temp_.path() / "resources"};
    commands::CommandContext lost{no_downloads, agent_, os::real_file_system()};
    EXPECT_EQ(outcome(commands::dispatch_command(lost, "save_support_report", json::object())),
              "error: unknown path");
}

TEST(SupportReportNameTest, Form) {
    EXPECT_EQ(commands::report_file_name(2026, 1, 2, 3, 4, 5),
              "norvanta-support-20260102-030405.zip");
    EXPECT_EQ(commands::report_file_name(2026, 12, 31, 23, 59, 59),
              "norvanta-support-20261231-235959.zip");
}

}  // namespace
}  // namespace norvanta::testing
