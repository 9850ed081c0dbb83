// The updater against a real HTTPS release server on loopback, with a CA made for the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "framework/updater/updater.h"
#include "support.h"

extern char** environ;

namespace norvanta::updater {
namespace {

using namespace std::chrono_literals;

class ReleaseServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        const auto& d = dir_->path();
        root_ = d / "www";
        std::filesystem::create_directories(root_);
        const std::string openssl = OPENSSL_PROGRAM;
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        ASSERT_EQ(test::run(openssl + " req -x509" + ec + " -days 2 -subj '/CN=Norvanta Test CA'" +
                            " -addext basicConstraints=critical,CA:TRUE" +
                            " -addext keyUsage=critical,keyCertSign,cRLSign" + " -keyout " +
                            test::quote(d / "ca.key") + " -out " + test::quote(d / "ca.pem") +
                            " >/dev/null 2>&1"),
                  0);
        test::write_file(d / "server.ext",
                         "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                         "extendedKeyUsage=serverAuth\n");
        ASSERT_EQ(test::run(openssl + " req" + ec + " -subj /CN=localhost -keyout " +
                            test::quote(d / "server.key") + " -out " +
                            test::quote(d / "server.csr") + " >/dev/null 2>&1"),
                  0);
        ASSERT_EQ(
            test::run(openssl + " x509 -req -days 2 -in " + test::quote(d / "server.csr") +
                      " -CA " + test::quote(d / "ca.pem") + " -CAkey " + test::quote(d / "ca.key") +
                      " -CAcreateserial -extfile " + test::quote(d / "server.ext") + " -out " +
                      test::quote(d / "server.pem") + " >/dev/null 2>&1"),
            0);
        key_ = new test::MinisignKey(test::make_minisign_key(d, "release"));
        other_key_ = new test::MinisignKey(test::make_minisign_key(d, "other"));

        const std::string port_file = (d / "port").string();
        std::vector<std::string> argv{PYTHON_PROGRAM, RELEASE_SERVER_SCRIPT,
                                      "--root",       root_.string(),
                                      "--cert",       (d / "server.pem").string(),
                                      "--key",        (d / "server.key").string(),
                                      "--port-file",  port_file,
                                      "--log",        (d / "requests.log").string()};
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&server_pid_, cargv[0], nullptr, nullptr, cargv.data(), environ), 0);
        for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(std::filesystem::exists(port_file)) << "release server did not start";
        base_ = "https://127.0.0.1:" + test::read_file(port_file);
    }

    static void TearDownTestSuite() {
        if (server_pid_ > 0) {
            kill(server_pid_, SIGTERM);
            waitpid(server_pid_, nullptr, 0);
        }
        delete key_;
        delete other_key_;
        delete dir_;
    }

    // Puts a file on the server (with optional marker files) and returns its URL.
    static std::string serve(const std::string& path, std::string_view content) {
        const auto file = root_ / path;
        std::filesystem::create_directories(file.parent_path());
        test::write_file(file, content);
        return base_ + "/" + path;
    }
    static void mark(const std::string& path, const std::string& marker, std::string_view value) {
        const auto file = root_ / path;
        std::filesystem::create_directories(file.parent_path());
        test::write_file(file.string() + "." + marker, value);
    }

    static UpdaterSettings settings(std::vector<std::string> endpoints) {
        UpdaterSettings s;
        s.endpoints = std::move(endpoints);
        s.pubkey = key_->pubkey_setting();
        s.bundle_type = "run";
        s.extra_ca_file = (dir_->path() / "ca.pem").string();
        return s;
    }

    static std::string requests() { return test::read_file(dir_->path() / "requests.log"); }

    static std::string manifest(const std::string& version, const std::string& url,
                                const std::string& signature) {
        nlohmann::json m{
            {"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2024-05-01T12:00:00Z"},
            {"platforms", {{"linux-x86_64-run", {{"url", url}, {"signature", signature}}}}}};
        return m.dump();
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline std::filesystem::path root_;
    static inline test::MinisignKey* key_ = nullptr;
    static inline test::MinisignKey* other_key_ = nullptr;
    static inline pid_t server_pid_ = 0;
    static inline std::string base_;
};

const std::string TEMPLATE_PATH = "/latest/{{target}}-{{arch}}.json";

TEST_F(ReleaseServer, CheckOutcomes) {
    serve("valid/latest/linux-x86_64.json", manifest("v2.4.16", "https://h/u.run", "sig"));
    serve("old/latest/linux-x86_64.json", manifest("2.4.15", "https://h/u.run", "sig"));
    mark("none/latest/linux-x86_64.json", "status", "204");
    mark("gone/latest/linux-x86_64.json", "status", "404");
    mark("error/latest/linux-x86_64.json", "status", "500");
    serve("baddate/latest/linux-x86_64.json",
          R"({"version":"2.4.16","pub_date":"soon","url":"u","signature":"s"})");
    serve("notjson/latest/linux-x86_64.json", "<html>");
    mark("slow/latest/linux-x86_64.json", "delay", "3");
    serve("slow/latest/linux-x86_64.json", manifest("2.4.16", "https://h/u.run", "sig"));

    auto at = [](const char* prefix) { return base_ + "/" + prefix + TEMPLATE_PATH; };
    struct Case {
        const char* name;
        std::vector<std::string> endpoints;
        std::optional<std::string> version;  // the update offered; nothing: none offered
        const char* error;                   // when set, the check fails with it
        std::chrono::milliseconds timeout = 30000ms;
    };
    const Case cases[] = {
        {"no_content", {at("none")}, std::nullopt, nullptr},
        {"valid", {at("valid")}, "2.4.16", nullptr},
        {"not_newer", {at("old")}, std::nullopt, nullptr},
        {"not_found_then_next", {at("gone"), at("error"), at("valid")}, "2.4.16", nullptr},
        {"invalid_then_valid", {at("baddate"), at("valid")}, "2.4.16", nullptr},
        {"invalid_remembered",
         {at("baddate"), at("gone")},
         std::nullopt,
         "invalid value for `pub_date`: soon"},
        {"not_json_remembered",
         {at("notjson")},
         std::nullopt,
         nullptr /* checked below: any text */},
        {"only_failures",
         {at("gone"), at("error")},
         std::nullopt,
         "Could not fetch a valid release JSON from the remote"},
        {"refused_then_valid",
         {"https://127.0.0.1:1" + TEMPLATE_PATH, at("valid")},
         "2.4.16",
         nullptr},
        {"no_content_ends_search", {at("none"), at("valid")}, std::nullopt, nullptr},
        {"insecure",
         {"http://127.0.0.1:1" + TEMPLATE_PATH},
         std::nullopt,
         "The configured updater endpoint must use a secure protocol like `https`."},
        {"insecure_among_others",
         {at("valid"), "ftp://h/x.json"},
         std::nullopt,
         "The configured updater endpoint must use a secure protocol like `https`."},
        {"no_endpoints", {}, std::nullopt, "Updater does not have any endpoints set."},
    };
    for (const auto& c : cases) {
        auto result = check_for_update(settings(c.endpoints), "2.4.15", c.timeout);
        if (std::string(c.name) == "not_json_remembered") {
            EXPECT_FALSE(result) << c.name;
            continue;
        }
        if (c.error != nullptr) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        ASSERT_EQ(result->has_value(), c.version.has_value()) << c.name;
        if (c.version) {
            const Update& u = **result;
            EXPECT_EQ(u.version, *c.version) << c.name;
            EXPECT_EQ(u.current_version, "2.4.15");
            EXPECT_EQ(u.date, "2024-05-01T12:00:00Z");
            EXPECT_EQ(u.body, "Fixes");
            EXPECT_EQ(u.raw_json["version"], "v2.4.16");
            EXPECT_EQ(u.entry.url, "https://h/u.run");
        }
    }
    EXPECT_NE(requests().find("/valid/latest/linux-x86_64.json application/json"),
              std::string::npos);

    // A server slower than the page's time limit fails the check.
    auto slow = check_for_update(settings({at("slow")}), "2.4.15", 500ms);
    EXPECT_FALSE(slow);

    // Without the test CA the server is not trusted.
    auto untrusted_settings = settings({at("valid")});
    untrusted_settings.extra_ca_file.clear();
    EXPECT_FALSE(check_for_update(untrusted_settings, "2.4.15", 30000ms));
}

struct Events {
    std::vector<std::string> log;
    std::optional<std::uint64_t> length;
    std::uint64_t received = 0;
    DownloadEvents handlers() {
        return {[this](std::optional<std::uint64_t> n) {
                    log.push_back("Started");
                    length = n;
                },
                [this](std::size_t n) {
                    if (log.back() != "Progress") log.push_back("Progress");
                    received += n;
                },
                [this] { log.push_back("Finished"); }};
    }
};

TEST_F(ReleaseServer, DownloadVerifiesSignature) {
    test::TempDir work;
    const std::string payload =
        "#!/bin/sh\n# Makeself stand-in\n" + std::string(300000, 'p');  // several chunks
    const auto file = work.path() / "u.run";
    test::write_file(file, payload);
    const auto good = test::minisign_signature(*key_, file);
    const auto legacy = test::minisign_signature(*key_, file, true);
    const auto foreign = test::minisign_signature(*other_key_, file);
    const auto url = serve("dl/u.run", payload);
    const auto url_unknown_length = serve("dl/stream.run", payload);
    mark("dl/stream.run", "nolength", "");
    const auto tampered_url = serve("dl/tampered.run", payload + "\n");
    mark("dl/missing.run", "status", "404");

    struct Case {
        const char* name;
        std::string url;
        std::string signature;
        const char* error;
        std::optional<std::uint64_t> length;
    };
    const Case cases[] = {
        {"prehashed", url, good, nullptr, payload.size()},
        {"legacy", url, legacy, nullptr, payload.size()},
        {"unknown_length", url_unknown_length, good, nullptr, std::nullopt},
        {"other_key", url, foreign,
         "The signature was created with a different key than the one provided", payload.size()},
        {"tampered", tampered_url, good, "The signature verification failed", payload.size() + 1},
        {"not_base64", url, "***", "signature could not be decoded as Base64", payload.size()},
        {"missing", base_ + "/dl/missing.run", good, "Download request failed with status: 404",
         std::nullopt},
    };
    for (const auto& c : cases) {
        Update update;
        update.entry = {c.url, c.signature};
        Events events;
        auto bytes = download_update(settings({}), update, 600000ms, events.handlers());
        if (c.error != nullptr) {
            ASSERT_FALSE(bytes) << c.name;
            EXPECT_EQ(bytes.error(), c.error) << c.name;
            EXPECT_TRUE(events.log.empty() || events.log.back() != "Finished") << c.name;
            continue;
        }
        ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
        EXPECT_EQ(*bytes, payload) << c.name;
        EXPECT_EQ(events.log, (std::vector<std::string>{"Started", "Progress", "Finished"}))
            << c.name;
        EXPECT_EQ(events.length, c.length) << c.name;
        EXPECT_EQ(events.received, payload.size()) << c.name;
    }
    EXPECT_NE(requests().find("/dl/u.run application/octet-stream"), std::string::npos);
}

}  // namespace
}  // namespace norvanta::updater
