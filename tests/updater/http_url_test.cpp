// The address rules of the updater's HTTP client, which each platform's URL parser must give
// alike: which download addresses are accepted, and what of an address may reach a log.
#include <gtest/gtest.h>

#include "updater/http.h"

namespace norvanta::updater {
namespace {

TEST(HttpUrl, AbsoluteHttps) {
    struct Case {
        const char* name;
        std::string_view url;
        bool accepted;
    };
    const Case cases[] = {
        {"https", "https://releases.example/u/app-setup.exe", true},
        {"upper_case_scheme", "HTTPS://releases.example/u.exe", true},
        {"port_query_fragment", "https://releases.example:8443/u.exe?t=1#x", true},
        {"host_only", "https://releases.example", true},
        {"plain_http", "http://releases.example/u.exe", false},
        {"other_scheme", "ftp://releases.example/u.exe", false},
        {"scheme_only", "https://", false},
        {"relative", "/u/app-setup.exe", false},
        {"no_scheme", "releases.example/u.exe", false},
        {"empty", "", false},
        {"blank_in_host", "https://releases example/u.exe", false},
        {"line_break", "https://releases.example/u.exe\r\nX: y", false},
        {"tab", "https://releases.example/\tu.exe", false},
        {"nul", std::string_view("https://releases.example/\0u.exe", 31), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_absolute_https_url(c.url), c.accepted) << c.name;
}

TEST(HttpUrl, ForLogKeepsNoSecrets) {
    struct Case {
        const char* name;
        std::string_view url;
        const char* logged;
    };
    const Case cases[] = {
        {"credentials_and_query", "https://user:secret@releases.example:8443/dl/u.exe?token=abc#f",
         "https://releases.example:8443/dl/u.exe"},
        {"query_only", "https://releases.example/latest/windows-x86_64.json?key=1",
         "https://releases.example/latest/windows-x86_64.json"},
        {"no_path", "https://releases.example", "https://releases.example/"},
        {"plain_http", "http://releases.example/x", "http://releases.example/x"},
        {"not_a_url", "not a url", "(an address that is not a URL)"},
        {"empty", "", "(an address that is not a URL)"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_for_log(c.url), c.logged) << c.name;
}

}  // namespace
}  // namespace norvanta::updater
