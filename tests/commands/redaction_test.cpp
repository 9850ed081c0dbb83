// The redaction rules, case by case, and the folder settings the report's destination reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/redaction.h"
#include "os/paths.h"

namespace norvanta::testing {
namespace {

using commands::redact_text;
const std::string R(commands::REMOVED);

TEST(RedactionTest, SecretNames) {
    struct Row {
        const char* name;
        bool secret;
    };
    const std::vector<Row> rows = {
        {"clientSecret", true},  {"velkor_client_secret", true},
        {"access_token", true},  {"PASSWORD", true},
        {"X-Api-Key", true},     {"pairCode", true},
        {"Authorization", true}, {"Set-Cookie", true},
        {"pairUrl", true},       {"agent_name", false},
        {"version", false},      {"label_server", false},
        {"loglevel", false},     {"", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(commands::is_secret_name(row.name), row.secret) << row.name;
    }
}

TEST(RedactionTest, Text) {
    struct Row {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"plain line kept", "2026-01-02T03:04:05Z INFO Agent 1.2.3 listening on 127.0.0.1:49210",
         "2026-01-02T03:04:05Z INFO Agent 1.2.3 listening on 127.0.0.1:49210"},
        {"json member", R"({"clientSecret":"s3cr3t","name":"desk"})",
         R"({"clientSecret":")" + R + R"(","name":"desk"})"},
        {"json member with blanks", R"({ "access_token" : "abc", "n": 1 })",
         R"({ "access_token" : ")" + R + R"(", "n": 1 })"},
        {"json member with escaped quote", R"({"password":"a\"b","x":"y"})",
         R"({"password":")" + R + R"(","x":"y"})"},
        {"json member number", R"({"pairCode":123456,"x":1})",
         R"({"pairCode":")" + R + R"(","x":1})"},
        {"json member object", R"({"auth":{"user":"bob","pw":"x"},"x":1})",
         R"({"auth":")" + R + R"(","x":1})"},
        {"json escaped in a string", R"(body={\"clientSecret\":\"zz\",\"a\":\"b\"})",
         R"(body={\"clientSecret\":\")" + R + R"(\",\"a\":\"b\"})"},
        {"header", "Authorization: Bearer eyJhbGciOi.abc.def", "Authorization: " + R},
        {"header in a log line", "12:00 DEBUG header Proxy-Authorization: Basic dXNlcjpwYXNz",
         "12:00 DEBUG header Proxy-Authorization: " + R},
        {"cookie header", "Cookie: sid=abc; theme=dark", "Cookie: " + R},
        {"set-cookie header", "Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie: " + R},
        {"api key header", "X-Api-Key: 0123456789abcdef", "X-Api-Key: " + R},
        {"header inside a json string", R"({"msg":"sent Authorization: Bearer abc","lvl":"info"})",
         R"({"msg":"sent Authorization: )" + R + R"(","lvl":"info"})"},
        {"query parameter", "GET https://x.example/cb?token=abc123&state=ok HTTP/1.1",
         "GET https://x.example/cb?token=" + R + "&state=ok HTTP/1.1"},
        {"query code", "https://x.example/pair?code=ABCD-1234", "https://x.example/pair?code=" + R},
        {"form fields", "grant_type=client_credentials&client_secret=xyz&scope=print",
         "grant_type=client_credentials&client_secret=" + R + "&scope=print"},
        {"key=value pairs", "level=info api_key=k1 user=bob",
         "level=info api_key=" + R + " user=bob"},
        {"value with brackets", "password=a)b]c, next", "password=" + R + " next"},
        {"empty value", "token=&x=1", "token=&x=1"},
        {"quoted pair", R"(password="two words" next)", R"(password=")" + R + R"(" next)"},
        {"single-quoted", "{'secret': 'v', 'a': 'b'}", "{'secret': '" + R + "', 'a': 'b'}"},
        {"url user info", "proxy http://bob:hunter2@proxy.example:8080/x",
         "proxy http://" + R + "@proxy.example:8080/x"},
        {"url user info with @ in password", "https://u:p@ss@h.example/",
         "https://" + R + "@h.example/"},
        {"url without user info", "https://label.example:8443/api?x=1",
         "https://label.example:8443/api?x=1"},
        {"bearer alone", "retrying with Bearer abcdef123456.", "retrying with Bearer " + R + "."},
        {"pairing code in prose", "Pairing pending: code ABCD-1234, valid until 10:00",
         "Pairing pending: code " + R + ", valid until 10:00"},
        {"secret word before a plain word", "token expired, asking again",
         "token expired, asking again"},
        {"c++ scope is no separator", "auth::check failed", "auth::check failed"},
        {"unclosed string", R"({"token":"abc)", R"({"token":")" + R},
        {"lines kept apart", "a=1\ntoken: x\nb=2\n", "a=1\ntoken: " + R + "\nb=2\n"},
        {"crlf header", "Cookie: a=b\r\nHost: x\r\n", "Cookie: " + R + "\r\nHost: x\r\n"},
        {"non-ascii kept", "Drucker «Büro» bereit", "Drucker «Büro» bereit"},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(redact_text(row.input), row.expected) << row.name;
    }
}

TEST(RedactionTest, JsonDocumentKeepsOrderAndRedactsStrings) {
    const std::string config = R"({
  "agent_name": "Front desk",
  "label_server": "https://bob:pw@labels.example/?token=abc",
  "velkor_client_secret": "planted-secret",
  "nested": {"refresh_token": "t", "keep": [1, "Bearer zzzzzzzz"]}
})";
    const std::string out = commands::redact_file(config);
    EXPECT_EQ(out, "{\n  \"agent_name\": \"Front desk\",\n  \"label_server\": \"https://" + R +
                       "@labels.example/?token=" + R + "\",\n  \"velkor_client_secret\": \"" + R +
                       "\",\n  \"nested\": {\n    \"refresh_token\": \"" + R +
                       "\",\n    \"keep\": [\n      1,\n      \"Bearer " + R +
                       "\"\n    ]\n  }\n}\n");
    // Not a document: free text.
    EXPECT_EQ(commands::redact_file("token: a\n"), "token: " + R + "\n");
    EXPECT_EQ(commands::redact_file("\"just a string\""), "\"just a string\"");
}

TEST(UserDirsTest, Table) {
    struct Row {
        const char* name;
        std::string config;
        std::string key;
        std::string expected;  // empty: none
    };
    const std::vector<Row> rows = {
        {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "DOWNLOAD",
         "/home/u/Downloads"},
        {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "DOWNLOAD", "/data/dl"},
        {"translated name with a blank",
         "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOWNLOAD_DIR=\"$HOME/Mes "
         "t\\\"l\"\n",
         "DOWNLOAD", "/home/u/Mes t\"l"},
        {"last line wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n",
         "DOWNLOAD", "/home/u/b"},
        {"other key only", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "DOWNLOAD", ""},
        {"switched off", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "DOWNLOAD", ""},
        {"relative", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", "DOWNLOAD", ""},
        {"$HOMEx is not home", "XDG_DOWNLOAD_DIR=\"$HOMEx/d\"\n", "DOWNLOAD", ""},
        {"unclosed", "XDG_DOWNLOAD_DIR=\"$HOME/d\n", "DOWNLOAD", ""},
        {"empty", "", "DOWNLOAD", ""},
    };
    for (const auto& row : rows) {
        auto found = os::user_dir_from_config(row.config, row.key, "/home/u");
        EXPECT_EQ(found ? found->string() : "", row.expected) << row.name;
    }
}

}  // namespace
}  // namespace norvanta::testing
