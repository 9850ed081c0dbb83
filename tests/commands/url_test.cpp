// Opening web addresses through the desktop's default handler. The handler is a recorder
// registered for http and https in the XDG folders that ctest hands this process.
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

#include "command_fixture.h"

namespace norvanta::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

fs::path env_path(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? fs::path(value) : fs::path();
}

// The recorder's calls land next to the XDG data folder, which is this process's own.
fs::path record_dir() {
    return env_path("XDG_DATA_HOME").parent_path() / "calls";
}

class UrlTest : public CommandFixture {
  protected:
    static void SetUpTestSuite() {
        const fs::path data = env_path("XDG_DATA_HOME");
        const fs::path config = env_path("XDG_CONFIG_HOME");
        if (data.empty() || config.empty()) return;
        fs::remove_all(record_dir());
        fs::create_directories(data);
        fs::create_directories(config);
        if (getenv("NORVANTA_TEST_URL_HANDLER") == nullptr) return;
        // Written before the first GIO call of the process, which reads these folders once.
        const fs::path script = data.parent_path() / "bin" / "browser";
        write_recorder_script(script, record_dir(), data.parent_path() / "status");
        write_file(data / "applications" / "norvanta-test-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=\"" +
                       script.string() +
                       "\" %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        write_file(config / "mimeapps.list",
                   "[Default Applications]\n"
                   "x-scheme-handler/http=norvanta-test-browser.desktop\n"
                   "x-scheme-handler/https=norvanta-test-browser.desktop\n");
    }
    void SetUp() override {
        if (env_path("XDG_DATA_HOME").empty() || getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "run through ctest, which provides the XDG folders and a session bus";
        }
    }
};

struct UrlRow {
    const char* name;
    std::string url;
    bool accepted;
};

TEST_F(UrlTest, Prefixes) {
    const std::vector<UrlRow> rows = {
        {"secure address", "https://example.com/pair?code=ABC", true},
        {"https alone", "https://", true},
        {"secure address with user info", "https://user@example.com/", true},
        {"loopback address", "http://127.0.0.1", true},
        {"loopback with port and path", "http://127.0.0.1:49210/jobs/a7-x/pdf", true},
        {"loopback with slash", "http://127.0.0.1/", true},
        {"localhost", "http://localhost", true},
        {"localhost with port", "http://localhost:8080", true},
        {"localhost with query", "http://localhost?x=1", true},
        {"localhost with fragment", "http://localhost#top", true},
        {"localhost path with an at sign", "http://localhost/@example.com", true},
        {"scheme in capitals", "HTTPS://example.com/", false},
        {"scheme with a capital", "Https://example.com/", false},
        {"localhost in capitals", "http://LOCALHOST/", false},
        {"plain http elsewhere", "http://example.com/", false},
        {"other loopback address", "http://127.0.0.2/", false},
        {"loopback prefix of a longer address", "http://127.0.0.10/", false},
        {"localhost as a subdomain", "http://localhost.example.com/", false},
        {"loopback as a subdomain", "http://127.0.0.1.nip.io/", false},
        {"localhost as user info", "http://localhost@example.com/", false},
        {"localhost and port as user info", "http://localhost:80@example.com/", false},
        {"empty port", "http://localhost:/", false},
        {"port with a letter", "http://localhost:8o/", false},
        {"backslash after the host", "http://localhost\\@example.com/", false},
        {"IPv6 loopback", "http://[::1]:49210/", false},
        {"single slash", "https:/example.com", false},
        {"leading space", " https://example.com", false},
        {"ftp", "ftp://example.com/", false},
        {"file", "file:///etc/passwd", false},
        {"mailto", "mailto:someone@example.com", false},
        {"javascript", "javascript:alert(1)", false},
        {"empty", "", false},
        {"line feed", "https://example.com/a\nb", false},
        {"carriage return", "http://127.0.0.1:49210/\r", false},
        {"escape character", "https://example.com/\x1B[2J", false},
        {"DEL", "https://example.com/\x7F", false},
    };
    std::vector<std::string> expected_calls;
    for (const UrlRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run("open_url", json{{"url", row.url}}),
                  row.accepted ? "null" : "error: Unsupported URL");
        if (row.accepted) {
            expected_calls.push_back(row.url);
            // Each launch must be recorded before the next, to keep the calls in row order.
            (void)wait_for_recorded_calls(record_dir(), expected_calls.size());
        }
    }
    // A refused row that launched anyway would show up as an extra call here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Invocations calls = read_recorded_calls(record_dir());
    Invocations expected;
    for (const auto& url : expected_calls) expected.push_back({url});
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(opener_.calls().empty()) << "xdg-open is never the launcher for addresses";
}

// The handler gets one argument in URL syntax: characters outside it percent-encoded, escapes
// already present kept as they are.
TEST_F(UrlTest, AddressReachesTheHandlerEncodedAsOneArgument) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"https://example.com/a?b=1&c=2|d'e\"f<g>h^i;j`k$HOME\\l",
         "https://example.com/a?b=1&c=2%7Cd'e%22f%3Cg%3Eh%5Ei;j%60k$HOME%5Cl"},
        {"http://127.0.0.1:49210/jobs?q=a b&$(touch x)",
         "http://127.0.0.1:49210/jobs?q=a%20b&$(touch%20x)"},
        {"https://example.com/%20already%2Fescaped#frag ment",
         "https://example.com/%20already%2Fescaped#frag%20ment"},
        {"https://example.com/caf\xC3\xA9?p=100%", "https://example.com/caf%C3%A9?p=100%25"},
    };
    const std::size_t before = read_recorded_calls(record_dir()).size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].first);
        EXPECT_EQ(run("open_url", json{{"url", rows[i].first}}), "null");
        (void)wait_for_recorded_calls(record_dir(), before + 1 + i);
    }
    Invocations calls = read_recorded_calls(record_dir());
    ASSERT_EQ(calls.size(), before + rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(calls[before + i], std::vector<std::string>{rows[i].second});
    }
}

TEST_F(UrlTest, MistypedArgumentStartsNothing) {
    const std::size_t before = read_recorded_calls(record_dir()).size();
    EXPECT_EQ(run("open_url", json{{"url", 5}}),
              "error: invalid args `url` for command `open_url`: invalid type: integer `5`, "
              "expected a string");
    EXPECT_EQ(run("open_url", json{{"url", std::string("https://a\0b", 11)}}),
              "error: Unsupported URL");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_recorded_calls(record_dir()).size(), before);
}

// Registered with XDG folders that name no handler for http or https.
TEST_F(UrlTest, NoHandlerForTheScheme) {
    EXPECT_EQ(run("open_url", json{{"url", "https://example.com/"}}),
              "error: Open URL command failed");
    EXPECT_EQ(run("open_url", json{{"url", "http://localhost:49210/"}}),
              "error: Open URL command failed");
}

}  // namespace
}  // namespace norvanta::testing
