// The updater against a real HTTPS release server on loopback, with a CA made for the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "shell/shell_log.h"
#include "support.h"
#include "updater/updater.h"
#include "updater/updater_extension.h"

// Runs the updater's check, download and install against a local HTTPS server that is started once
// per test suite. ReleaseServer makes the certificates and signing keys and keeps them, the server
// process and its web folder in static members; tests place files and marker files in that folder,
// and the server's answers follow them. UpdaterOperations adds a bridge and sends named operations
// through it, while recorders stand in for starting an installer and for leaving the program. The
// request log grows over a whole suite, so tests use folder prefixes of their own.
extern char** environ;

namespace norvanta::updater {
namespace {

using namespace std::chrono_literals;

// The static setup also runs for UpdaterOperations, which inherits it, so each of the two suites
// gets its own folder, CA, keys, server and port. Tests within one suite share them.
class ReleaseServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        const auto& d = dir_->path();
        root_ = d / "www";
        std::filesystem::create_directories(root_);
        const std::string openssl = OPENSSL_PROGRAM;
        // The option -nodes leaves the private keys without a passphrase, so neither openssl nor
        // the server stops to ask for one.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The CA comes first, as it signs the server's certificate below. Only its certificate is
        // given to the updater, through extra_ca_file.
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
        // The extension file is named in this step because the signing request does not carry the
        // alternative names; they enter the certificate here.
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
        // posix_spawn wants a null-terminated array of writable pointers. They point into the
        // strings of argv, so argv must be complete before this loop and must not change until the
        // call is done.
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        // The program is not searched for in PATH, so PYTHON_PROGRAM has to be a path. The result
        // is an error number, with 0 for success.
        ASSERT_EQ(posix_spawn(&server_pid_, cargv[0], nullptr, nullptr, cargv.data(), environ), 0);
        // The port is known only once the server has written it to the file. The wait ends after
        // 200 rounds of 50 ms, about ten seconds.
        for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(std::filesystem::exists(port_file)) << "release server did not start";
        base_ = "https://127.0.0.1:" + test::read_file(port_file);
    }

    static void TearDownTestSuite() {
        // The guard matters because kill with process id 0 would signal the test's whole process
        // group. Waiting for the child reaps it and makes sure it has ended before its folder is
        // deleted.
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
        // A marker is a file beside the served one, as in u.run.status with the text 404. The
        // served file itself may be missing when the marker alone decides the answer.
        const auto file = root_ / path;
        std::filesystem::create_directories(file.parent_path());
        test::write_file(file.string() + "." + marker, value);
    }

    // Target and architecture fill the address template and, with the bundle type, form the key
    // linux-x86_64-run that manifest() writes. Changing one side alone would leave the updater
    // without a matching package.
    static UpdaterSettings settings(std::vector<std::string> endpoints) {
        UpdaterSettings s;
        s.endpoints = std::move(endpoints);
        s.pubkey = key_->pubkey_setting();
        s.bundle_type = "run";
        s.target = "linux";
        s.arch = "x86_64";
        // The server's certificate comes from a CA made for this suite, so the check can succeed
        // only with this file; CheckOutcomes clears it to prove that.
        s.extra_ca_file = (dir_->path() / "ca.pem").string();
        return s;
    }

    static std::string requests() { return test::read_file(dir_->path() / "requests.log"); }

    static std::string manifest(const std::string& version, const std::string& url,
                                const std::string& signature) {
        // Offers exactly one package, for the .run bundle. The date and the notes are fixed, and
        // the tests compare them word for word.
        nlohmann::json m{
            {"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2024-05-01T12:00:00Z"},
            {"platforms", {{"linux-x86_64-run", {{"url", url}, {"signature", signature}}}}}};
        return m.dump();
    }

    // Made by SetUpTestSuite and freed by TearDownTestSuite. They are static because googletest
    // builds a new fixture object for every test.
    static inline test::TempDir* dir_ = nullptr;
    static inline std::filesystem::path root_;
    static inline test::MinisignKey* key_ = nullptr;
    static inline test::MinisignKey* other_key_ = nullptr;
    static inline pid_t server_pid_ = 0;
    static inline std::string base_;
};

// The updater fills in the placeholders: with linux and x86_64 the path becomes
// /latest/linux-x86_64.json, the name under which the tests serve their manifests.
const std::string TEMPLATE_PATH = "/latest/{{target}}-{{arch}}.json";

TEST_F(ReleaseServer, CheckOutcomes) {
    // The leading "v" is deliberate: the update must report 2.4.16, while its raw JSON keeps
    // v2.4.16.
    serve("valid/latest/linux-x86_64.json", manifest("v2.4.16", "https://h/u.run", "sig"));
    serve("old/latest/linux-x86_64.json", manifest("2.4.15", "https://h/u.run", "sig"));
    mark("none/latest/linux-x86_64.json", "status", "204");
    mark("gone/latest/linux-x86_64.json", "status", "404");
    mark("error/latest/linux-x86_64.json", "status", "500");
    // Uses the flat form, with address and signature at the top level and no platforms, and a date
    // that cannot be parsed.
    serve("baddate/latest/linux-x86_64.json",
          R"({"version":"2.4.16","pub_date":"soon","url":"u","signature":"s"})");
    serve("notjson/latest/linux-x86_64.json", "<html>");
    // Download addresses the check refuses: nothing could be downloaded from them.
    serve("relative/latest/linux-x86_64.json", manifest("2.4.16", "/u.run", "sig"));
    serve("plainhttp/latest/linux-x86_64.json", manifest("2.4.16", "http://h/u.run", "sig"));
    serve("secret/latest/linux-x86_64.json",
          manifest("2.4.16", "ftp://user:pw@h/u.run?token=t", "sig"));
    serve("capital/latest/linux-x86_64.json", manifest("v2.4.16", "HTTPS://h/u.run", "sig"));
    // The marker delays the answer by 3 seconds, far beyond the 500 ms that the last check on this
    // address is given.
    mark("slow/latest/linux-x86_64.json", "delay", "3");
    serve("slow/latest/linux-x86_64.json", manifest("2.4.16", "https://h/u.run", "sig"));
    // Manifests are small: one byte past the cap is refused, one at the cap read.
    auto padded = [](std::string text, std::size_t size) {
        text.append(size - text.size(), ' ');
        return text;
    };
    const auto small = manifest("v2.4.16", "https://h/u.run", "sig");
    serve("large/latest/linux-x86_64.json", padded(small, MANIFEST_MAX_BYTES + 1));
    serve("atcap/latest/linux-x86_64.json", padded(small, MANIFEST_MAX_BYTES));
    // 60,000 levels in 117 KiB: walking such a tree recursively ends the process.
    serve("deep/latest/linux-x86_64.json",
          R"({"version":"2.4.16","x":)" + std::string(60000, '[') + std::string(60000, ']') + "}");
    // Download addresses are requested in URL syntax only.
    serve("encoded/latest/linux-x86_64.json",
          manifest("v2.4.16", "https://h/r/a b\"c<d>%41%zz.run", "sig"));
    // The newline at the end is part of the address. It must be refused and neither trimmed nor
    // encoded.
    serve("control/latest/linux-x86_64.json", manifest("v2.4.16", "https://h/u.run\n", "sig"));

    auto at = [](const char* prefix) { return base_ + "/" + prefix + TEMPLATE_PATH; };
    struct Case {
        const char* name;
        std::vector<std::string> endpoints;
        std::optional<std::string> version;  // the update offered; nothing: none offered
        const char* error;                   // when set, the check fails with it
        std::chrono::milliseconds timeout = 30000ms;
        std::string url = "https://h/u.run";  // the download address of the update offered
    };
    // Endpoints are tried in order. A bad status, a refused connection or an invalid manifest
    // moves on to the next one, but 204 ends the search with no update, even with a valid endpoint
    // behind it. If none succeeds, the error of an invalid manifest is kept: baddate followed by
    // gone reports the date, and gone followed by error gives the general text. One insecure
    // endpoint fails the whole check, wherever it stands in the list.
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
        {"no_endpoints", {}, std::nullopt, "Updates are not configured in this build"},
        {"relative_download_address",
         {at("relative")},
         std::nullopt,
         "The release's download address is not an absolute https URL: (an address that is not "
         "a URL)"},
        {"plain_http_download_address",
         {at("plainhttp")},
         std::nullopt,
         "The release's download address is not an absolute https URL: http://h/u.run"},
        {"download_address_credentials_not_shown",
         {at("secret")},
         std::nullopt,
         "The release's download address is not an absolute https URL: ftp://h/u.run"},
        {"scheme_in_capitals_is_https",
         {at("capital")},
         "2.4.16",
         nullptr,
         30000ms,
         "HTTPS://h/u.run"},
        {"manifest_too_large", {at("large")}, std::nullopt, "The release manifest is too large"},
        {"too_large_then_valid", {at("large"), at("valid")}, "2.4.16", nullptr},
        {"manifest_at_the_cap", {at("atcap")}, "2.4.16", nullptr},
        {"deeply_nested_manifest",
         {at("deep")},
         std::nullopt,
         nullptr /* checked below: the address is the server's */},
        {"download_address_encoded",
         {at("encoded")},
         "2.4.16",
         nullptr,
         30000ms,
         "https://h/r/a%20b%22c%3Cd%3E%41%25zz.run"},
        {"download_address_with_a_control_character",
         {at("control")},
         std::nullopt,
         "The release's download address is not an absolute https URL: (an address that is not "
         "a URL)"},
    };
    for (const auto& c : cases) {
        // The running version is 2.4.15 throughout, so a manifest with 2.4.16 is an update and one
        // with 2.4.15 is not.
        auto result = check_for_update(settings(c.endpoints), "2.4.15", c.timeout);
        // Made into a std::string because comparing two const char* would compare addresses and
        // not text.
        if (std::string(c.name) == "not_json_remembered") {
            EXPECT_FALSE(result) << c.name;
            continue;
        }
        // The expected text holds the server's port, known only at run time, so it is put together
        // here and not in the table.
        if (std::string(c.name) == "deeply_nested_manifest") {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), "the release manifest from " + base_ +
                                          "/deep/latest/linux-x86_64.json is nested too deeply");
            continue;
        }
        if (c.error != nullptr) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        // Two layers are told apart: the outer result says whether the check worked, the inner
        // optional whether there is an update. A working check without an update is no error.
        ASSERT_EQ(result->has_value(), c.version.has_value()) << c.name;
        if (c.version) {
            const Update& u = **result;
            EXPECT_EQ(u.version, *c.version) << c.name;
            EXPECT_EQ(u.current_version, "2.4.15");
            EXPECT_EQ(u.date, "2024-05-01T12:00:00Z");
            EXPECT_EQ(u.body, "Fixes");
            // This holds for each offering case because their manifests all say "v2.4.16"; a new
            // case with a plain 2.4.16 would fail here.
            EXPECT_EQ(u.raw_json["version"], "v2.4.16");
            EXPECT_EQ(u.entry.url, c.url) << c.name;
        }
    }
    EXPECT_NE(requests().find("/valid/latest/linux-x86_64.json application/json"),
              std::string::npos);

    // A refused status leaves one line on the error output, with neither user nor query.
    ::testing::internal::CaptureStderr();
    // Cuts the scheme off base_ to put a user and password in front of the host, and adds a query,
    // so the address carries two kinds of secret.
    const std::string with_secrets = "https://user:pw@" +
                                     base_.substr(std::string("https://").size()) + "/gone" +
                                     TEMPLATE_PATH + "?token=secret";
    EXPECT_FALSE(check_for_update(settings({with_secrets}), "2.4.15", 30000ms));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // The whole captured text is compared, so a second line, or any trace of the user or the
    // query, would fail the test.
    EXPECT_EQ(logged, "update endpoint did not respond with a successful status code: 404 from " +
                          base_ + "/gone/latest/linux-x86_64.json\n");

    // A server slower than the page's time limit fails the check.
    auto slow = check_for_update(settings({at("slow")}), "2.4.15", 500ms);
    EXPECT_FALSE(slow);

    // Without the test CA the server is not trusted.
    auto untrusted_settings = settings({at("valid")});
    untrusted_settings.extra_ca_file.clear();
    EXPECT_FALSE(check_for_update(untrusted_settings, "2.4.15", 30000ms));
}

// Records what a download reports. The three handlers keep a pointer to this object, so it must
// stay in place and outlive the download they are given to.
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
                    // Chunks that follow one another are noted as one entry, since their number
                    // depends on the network; `received` still adds up all their bytes. Reading
                    // the last entry relies on "Started" having come first.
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
    // The trusted comment carries the version and the file name, and the updater compares both
    // with the manifest's version and address.
    const auto comment = test::release_comment("2.4.16", "u.run");
    const auto good = test::minisign_signature(*key_, file, false, comment);
    const auto legacy = test::minisign_signature(*key_, file, true, comment);
    const auto foreign = test::minisign_signature(*other_key_, file, false, comment);
    const auto unversioned = test::minisign_signature(*key_, file, false, "");
    // Every address ends in the signed file name; the folders make the server's answers differ.
    const auto url = serve("dl/u.run", payload);
    const auto url_unknown_length = serve("dl-stream/u.run", payload);
    mark("dl-stream/u.run", "nolength", "");
    // One added newline makes the file differ from the signed one, which also makes the announced
    // length payload.size() + 1.
    const auto tampered_url = serve("dl-tampered/u.run", payload + "\n");
    mark("dl-missing/u.run", "status", "404");
    const auto renamed_url = serve("dl/renamed.run", payload);

    struct Case {
        const char* name;
        std::string url;
        std::string signature;
        const char* error;
        std::optional<std::uint64_t> length;
        std::string version = "2.4.16";
    };
    // The last three cases have a valid signature over the right bytes and fail on the trusted
    // comment alone. Without that check, an older signed package could be offered as a newer
    // release, or one package in place of another.
    const Case cases[] = {
        {"prehashed", url, good, nullptr, payload.size()},
        {"legacy", url, legacy, nullptr, payload.size()},
        {"unknown_length", url_unknown_length, good, nullptr, std::nullopt},
        {"other_key", url, foreign,
         "The signature was created with a different key than the one provided", payload.size()},
        {"tampered", tampered_url, good, "The signature verification failed", payload.size() + 1},
        {"not_base64", url, "***", "signature could not be decoded as Base64", payload.size()},
        {"missing", base_ + "/dl-missing/u.run", good, "Download request failed with status: 404",
         std::nullopt},
        // A genuinely signed 2.4.16 offered by a manifest that says 9.9.9.
        {"announced_as_newer", url, good,
         "The release's signature does not match its version 9.9.9", payload.size(), "9.9.9"},
        {"signed_without_version", url, unversioned,
         "The release's signature does not match its version 2.4.16", payload.size()},
        {"served_under_another_name", renamed_url, good,
         "The release's signature does not match its version 2.4.16", payload.size()},
    };
    for (const auto& c : cases) {
        Update update;
        update.version = c.version;
        update.entry = {c.url, c.signature};
        Events events;
        // A download uses the package address and the public key, so the settings need no
        // endpoints here.
        auto bytes = download_update(settings({}), update, 600000ms, events.handlers());
        if (c.error != nullptr) {
            ASSERT_FALSE(bytes) << c.name;
            EXPECT_EQ(bytes.error(), c.error) << c.name;
            // "Finished" may come only after the signature has been accepted: the tampered file
            // arrives in full and still must not report it. The test for an empty log comes first
            // because back() needs an entry.
            EXPECT_TRUE(events.log.empty() || events.log.back() != "Finished") << c.name;
            continue;
        }
        ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
        EXPECT_EQ(*bytes, payload) << c.name;
        // The extra parentheses keep the commas in the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(events.log, (std::vector<std::string>{"Started", "Progress", "Finished"}))
            << c.name;
        EXPECT_EQ(events.length, c.length) << c.name;
        EXPECT_EQ(events.received, payload.size()) << c.name;
    }
    EXPECT_NE(requests().find("/dl/u.run application/octet-stream"), std::string::npos);
}

}  // namespace
}  // namespace norvanta::updater

namespace norvanta::updater {
namespace {

// The page's view of the updater: operations dispatched through a real bridge.
class UpdaterOperations : public ReleaseServer {
  protected:
    // The policy allows the main window exactly these five updater commands. call() below sends
    // from the same window name and origin.
    UpdaterOperations()
        : bridge_("norvanta://localhost", "main",
                  framework::AccessPolicy{{{"updater",
                                            {"check", "automatic_check", "download", "install",
                                             "download_and_install"}}}}) {}

    // Shared between the waiting test and the callbacks, which may run on other threads. The mutex
    // guards `events`; the promise has its own synchronisation.
    struct Answer {
        std::promise<Result<nlohmann::json>> promise;
        std::vector<nlohmann::json> events;
        std::mutex mutex;
    };

    // Dispatches one call and waits for its answer, collecting the events of channel 7.
    Result<nlohmann::json> call(const std::string& name, nlohmann::json args,
                                std::vector<nlohmann::json>* events = nullptr) {
        // Held by shared_ptr and captured by value in the callbacks, so the answer stays alive for
        // a reply or an event that arrives after call() has returned.
        auto answer = std::make_shared<Answer>();
        auto future = answer->promise.get_future();
        framework::Call c{
            name, std::move(args),
            framework::make_reply(
                name,
                [answer](Result<nlohmann::json> r) { answer->promise.set_value(std::move(r)); }),
            [answer](std::string_view key) -> std::optional<framework::EventChannel> {
                // Only the argument onEvent has a channel, numbered 7 like the value the tests
                // pass for it.
                if (key != "onEvent") return std::nullopt;
                return framework::make_event_channel(7, [answer](std::uint32_t, nlohmann::json e) {
                    std::lock_guard lock(answer->mutex);
                    answer->events.push_back(std::move(e));
                });
            }};
        bridge_.dispatch({"main", "norvanta://localhost/index.html"}, std::move(c));
        EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << name;
        auto result = future.get();
        if (events != nullptr) {
            std::lock_guard lock(answer->mutex);
            *events = answer->events;
        }
        return result;
    }

    // Serves `payload` as release `version` under `endpoint_prefix`: its u.run and its manifest,
    // signed with `key` (the trusted release key unless another is named). The package's address.
    std::string serve_release(const std::string& endpoint_prefix, const std::string& payload,
                              const std::string& version = "2.4.16",
                              test::MinisignKey* key = nullptr) {
        // The file is signed under a local name made from the prefix, as in ops.run, but served as
        // u.run. The trusted comment therefore has to name u.run, the name in the address.
        const auto file = work_.path() / (endpoint_prefix + ".run");
        test::write_file(file, payload);
        const auto url = serve(endpoint_prefix + "/u.run", payload);
        serve(endpoint_prefix + "/latest/linux-x86_64.json",
              manifest(version, url,
                       test::minisign_signature(key ? *key : *key_, file, false,
                                                test::release_comment(version, "u.run"))));
        return url;
    }

    void register_with(const std::string& endpoint_prefix, bool managed = false,
                       std::function<void()> leave = {}) {
        // Gives the updater an environment without side effects: an exit request is stored in
        // exit_code_, and log lines go to log_. That function is looked at for every line and
        // skipped when empty, since calling an empty std::function throws.
        framework::ExtensionContext context{bridge_,
                                            config_,
                                            [this](int code) { exit_code_ = code; },
                                            [] { return Status{}; },
                                            {},
                                            [this](std::string_view line) {
                                                if (log_) log_(line);
                                            }};
        InstallHooks hooks;
        // Records the command line and reports success, so no installer is started. The lock is
        // needed because the hook may run on a thread other than the test's.
        hooks.launch = [this](const CommandLine& line) -> Status {
            std::lock_guard lock(launched_mutex_);
            launched_.push_back(line);
            return {};
        };
        // An invented process id; the install test looks for it again in the recorded command
        // line.
        hooks.shell_pid = 4242;
        // Installers are written below the test's own folder, which is removed with the fixture.
        hooks.temp_base = work_.path();
        hooks.leave = std::move(leave);
        auto s = settings({base_ + "/" + endpoint_prefix + TEMPLATE_PATH});
        s.managed = managed;
        // Operations can be called only after this registration. The returned value ties
        // automatic_ to them, which run_for_shell() needs later.
        automatic_.attach(register_updater_operations(context, std::move(s), "2.4.15", hooks));
    }

    // How often the manifest at `path` was asked for.
    static std::size_t manifest_reads(const std::string& path) {
        const std::string log = requests();
        std::size_t count = 0;
        // Counts occurrences in the log of the whole suite, so the path has to be one that no
        // other test requests.
        for (auto at = log.find(path); at != std::string::npos; at = log.find(path, at + 1)) {
            ++count;
        }
        return count;
    }

    AutomaticChecks automatic_;

    // Runs the main loop's pending work (the exit request) until `done` or a few seconds pass.
    template <class F>
    void pump_until(F done) {
        // Gives up after about two seconds, 200 rounds of 10 ms, and leaves it to the caller to
        // check the outcome.
        for (int i = 0; i < 200 && !done(); ++i) {
            // Handles what is waiting in the default GLib context without blocking. Exit requests
            // are queued there, so they take effect only while a test pumps.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    framework::Bridge bridge_;
    framework::AppConfig config_;
    test::TempDir work_;
    // The value -1 means that no exit was asked for; a normal exit stores 0.
    std::atomic<int> exit_code_{-1};
    std::mutex launched_mutex_;
    std::vector<CommandLine> launched_;
    std::function<void(std::string_view)> log_;  // the shell's log, when a test keeps one
};

TEST_F(UpdaterOperations, CheckDownloadInstallAndRelease) {
    const std::string payload = "#!/bin/sh\n# Makeself stand-in\n" + std::string(100000, 'q');
    const auto url = serve_release("ops", payload);
    register_with("ops");

    auto checked = call("updater.check", {{"timeout", 30000}});
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_TRUE(checked->is_object());
    EXPECT_EQ((*checked)["version"], "2.4.16");
    EXPECT_EQ((*checked)["currentVersion"], "2.4.15");
    EXPECT_EQ((*checked)["date"], "2024-05-01T12:00:00Z");
    EXPECT_EQ((*checked)["body"], "Fixes");
    EXPECT_EQ((*checked)["rawJson"]["platforms"]["linux-x86_64-run"]["url"], url);
    // The handle under which the bridge keeps the update found. Download, install and release all
    // refer to it.
    const auto rid = (*checked)["rid"].get<std::uint32_t>();

    // The handle is valid, but its bytes are not there yet, so install must refuse and not start a
    // download by itself.
    auto early = call("updater.install", {{"rid", rid}});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "the update has not been downloaded");

    std::vector<nlohmann::json> events;
    auto downloaded =
        call("updater.download", {{"rid", rid}, {"onEvent", 7}, {"timeout", 600000}}, &events);
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(*downloaded, nullptr);
    // At least Started, one Progress and Finished; how many Progress events there are depends on
    // the chunks.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (nlohmann::json{{"event", "Started"},
                                              {"data", {{"contentLength", payload.size()}}}}));
    EXPECT_EQ(events.back(), (nlohmann::json{{"event", "Finished"}}));
    std::size_t total = 0;
    // Leaves out the first and the last event. Writing i + 1 < size() avoids a subtraction that
    // would wrap around on an empty list.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"], "Progress");
        total += events[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(total, payload.size());

    auto installed = call("updater.install", {{"rid", rid}});
    ASSERT_TRUE(installed) << installed.error();
    // The install's answer arrives before the exit, which waits in the main loop until it is
    // pumped here.
    pump_until([&] { return exit_code_ == 0; });
    EXPECT_EQ(exit_code_, 0);
    {
        std::lock_guard lock(launched_mutex_);
        ASSERT_EQ(launched_.size(), 1u);
        const auto& line = launched_.front();
        EXPECT_EQ(line.program, "sh");
        // sh -c <script> sh <shell> <pid> own, then the installer's own command line:
        // env TMPDIR=<its folder> [...] sh <installer> <its arguments>.
        ASSERT_GE(line.args.size(), 16u);
        EXPECT_EQ(line.args[4], "4242");
        EXPECT_EQ(line.args[5], "own");
        EXPECT_EQ(std::vector<std::string>(line.args.end() - 6, line.args.end()),
                  (std::vector<std::string>{"--quiet", "--accept", "--", "--passive", "--wait-pid",
                                            "4242"}));
        EXPECT_EQ(line.args[6], "env");
        // Six arguments follow the installer's path, which makes it the seventh from the end.
        const std::filesystem::path installer = line.args[line.args.size() - 7];
        EXPECT_EQ(line.args[7], "TMPDIR=" + installer.parent_path().string());
        EXPECT_EQ(line.args[line.args.size() - 8], "sh");
        EXPECT_EQ(test::read_file(installer), payload);
    }

    // Releasing the handle frees the update and its bytes; the id is dead afterwards.
    std::weak_ptr<void> held = bridge_.resources().get(rid);
    EXPECT_TRUE(bridge_.resources().close(rid));
    // Another holder may let go a moment after close() returns, so the test waits up to about two
    // seconds.
    for (int i = 0; i < 200 && !held.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(held.expired());
    auto gone = call("updater.download", {{"rid", rid}, {"timeout", 1000}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "resource id " + std::to_string(rid) + " is invalid");
}

// An application that ends its own way for the installer (the shell: as on Quit, with its agent)
// is asked to, on the UI thread, once the installer runs; the plain exit is then not made.
TEST_F(UpdaterOperations, TheApplicationLeavesForTheInstallerItsOwnWay) {
    const std::string payload = "#!/bin/sh\n# Makeself stand-in\n" + std::string(1000, 'q');
    serve_release("leave", payload);
    std::atomic<int> left{0};
    std::atomic<bool> on_ui_thread{false};
    // The test's own thread pumps the main loop, so it is the UI thread here. The hook compares
    // its thread with this one.
    const auto ui_thread = std::this_thread::get_id();
    register_with("leave", false, [&] {
        on_ui_thread = std::this_thread::get_id() == ui_thread;
        ++left;
    });

    auto checked = call("updater.check", {{"timeout", 30000}});
    ASSERT_TRUE(checked) << checked.error();
    // One call downloads, verifies and installs; no separate download is needed first.
    auto installed =
        call("updater.download_and_install", {{"rid", (*checked)["rid"]}, {"timeout", 600000}});
    ASSERT_TRUE(installed) << installed.error();
    pump_until([&] { return left > 0; });
    EXPECT_EQ(left, 1);
    EXPECT_TRUE(on_ui_thread);
    // With a leave hook set, the recorded exit code must stay untouched, or the application would
    // be ended twice.
    EXPECT_EQ(exit_code_, -1) << "the plain exit was made as well";
    std::lock_guard lock(launched_mutex_);
    EXPECT_EQ(launched_.size(), 1u);
}

// Under the machine's policy every operation refuses, whoever calls it, and not one request
// leaves the computer: not the check, not a download of an update found before.
TEST_F(UpdaterOperations, ManagedByPolicyRefusesEverythingWithoutARequest) {
    const std::string payload = "#!/bin/sh\n# Makeself stand-in\n";
    const auto url = serve_release("managed", payload);
    register_with("managed", true);
    // No check has succeeded, so id 1 belongs to nothing. The answer must still be the policy's,
    // which shows that the policy is asked before the handle is looked up.
    for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"updater.check", {{"timeout", 30000}}},
             {"updater.download", {{"rid", 1}}},
             {"updater.install", {{"rid", 1}}},
             {"updater.download_and_install", {{"rid", 1}}}}) {
        auto answer = call(name, args);
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error(), UPDATES_MANAGED) << name;
    }
    // The updater itself refuses as well, for a caller that goes around the page's operations.
    auto s = settings({base_ + "/managed" + TEMPLATE_PATH});
    s.managed = true;
    auto checked = check_for_update(s, "2.4.15", 30s);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), UPDATES_MANAGED);
    // Filled in by hand, since a managed check never hands out an update to download.
    Update update;
    update.version = "2.4.16";
    update.entry.url = url;
    auto downloaded = download_update(s, update, 30s, {});
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), UPDATES_MANAGED);
    // serve_release only writes files, so an entry with this folder could come only from a request
    // of the updater.
    EXPECT_EQ(requests().find("/managed/"), std::string::npos) << requests();
    std::lock_guard lock(launched_mutex_);
    EXPECT_TRUE(launched_.empty());
}

// A release server that answers with a 1 MiB manifest of the wrong shape cannot wipe the shell's
// log: the failed check's line is short, and every earlier line is still there.
TEST_F(UpdaterOperations, AHostileManifestCannotWipeTheShellLog) {
    const auto folder = work_.path() / "logs";
    shell::ShellLog log(folder);
    // Puts a known history into the log. The first and the last of these lines must still be there
    // at the end.
    for (int i = 0; i < 1000; ++i) log.write("history line " + std::to_string(i));
    const auto before = std::filesystem::file_size(folder / shell::SHELL_LOG_NAME);
    log_ = [&log](std::string_view line) { log.write(line); };

    // As large as a manifest may be.
    const std::string junk(MANIFEST_MAX_BYTES - 100, 'x');
    serve(
        "hostile/latest/linux-x86_64.json",
        nlohmann::json{{"version", "2.4.16"}, {"platforms", nlohmann::json::array({junk})}}.dump());
    register_with("hostile");
    auto checked = call("updater.check", {{"timeout", 30000}});
    ASSERT_FALSE(checked);
    // The message names the kind of value and not its content; this keeps the logged line short.
    EXPECT_EQ(checked.error(), "invalid value for `platforms`: a JSON array");
    // The log is a local object that dies before the fixture, so the reference to it must be gone
    // first.
    log_ = nullptr;

    const auto after = std::filesystem::file_size(folder / shell::SHELL_LOG_NAME);
    // The whole failed check may add less than 4 KiB, although the manifest is near its size
    // limit. That no older log file exists shows that the log was not rotated either.
    EXPECT_LT(after - before, 4096u);
    EXPECT_FALSE(std::filesystem::exists(folder / shell::SHELL_LOG_OLDER_NAME));
    const std::string text = test::read_file(folder / shell::SHELL_LOG_NAME);
    EXPECT_NE(text.find("] history line 0\n"), std::string::npos);
    EXPECT_NE(text.find("] history line 999\n"), std::string::npos);
    EXPECT_NE(text.find("Update check failed: invalid value for `platforms`: a JSON array"),
              std::string::npos);
}

// The shell checks while no page exists; the page that comes next shows that result without a
// request of its own, and a second page gets it while it is younger than the interval.
TEST_F(UpdaterOperations, TheShellsAutomaticCheckIsHandedToTheNextPage) {
    serve_release("auto", "payload");
    register_with("auto");
    const std::string path = "/auto/latest/linux-x86_64.json";

    automatic_.run_for_shell();
    // run_for_shell() does not wait for the result, so the test polls the request log for up to
    // about five seconds. The check may still be running when the request shows up there.
    for (int i = 0; i < 500 && manifest_reads(path) < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(manifest_reads(path), 1u);

    // Takes over the shell's check, finished or not, and must not send a second request.
    auto handed = call("updater.automatic_check", nlohmann::json::object());
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_EQ((*handed)["update"]["version"], "2.4.16");
    EXPECT_TRUE((*handed)["checkedAt"].is_number_integer());
    const auto rid = (*handed)["update"]["rid"].get<std::uint32_t>();
    // The handle is a live one: the page can download with it.
    auto downloaded = call("updater.download", {{"rid", rid}, {"timeout", 30000}});
    EXPECT_TRUE(downloaded) << downloaded.error();

    auto again = call("updater.automatic_check", nlohmann::json::object());
    ASSERT_TRUE(again) << again.error();
    // The same handle comes back, not a second one for the same update.
    EXPECT_EQ((*again)["update"]["rid"], rid);
    EXPECT_EQ(manifest_reads(path), 1u) << "no page check ran beside the shell's";

    // Once the page freed the handle, the kept answer is no answer: a new check runs.
    ASSERT_TRUE(bridge_.resources().close(rid));
    auto fresh = call("updater.automatic_check", nlohmann::json::object());
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_NE((*fresh)["update"]["rid"], rid);
    EXPECT_EQ(manifest_reads(path), 2u);
}

TEST_F(UpdaterOperations, NoUpdateAndBadArguments) {
    mark("quiet/latest/linux-x86_64.json", "status", "204");
    register_with("quiet");
    auto checked = call("updater.check", {{"timeout", 30000}});
    ASSERT_TRUE(checked) << checked.error();
    // No update is a successful answer of JSON null, which a page can tell from an error.
    EXPECT_EQ(*checked, nullptr);

    auto missing = call("updater.download", nlohmann::json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `rid` for command `updater.download`: command updater.download "
              "missing required key rid");
    // Arguments are checked before the handle is looked up, so a text in place of a number gets
    // its own message and not "is invalid" for an unknown id.
    auto wrong = call("updater.install", {{"rid", "one"}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(),
              "invalid args `rid` for command `updater.install`: expected a resource id");
    auto unknown = call("updater.download_and_install", {{"rid", 999}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "resource id 999 is invalid");
}

TEST_F(UpdaterOperations, DownloadAndInstallStopsAtABadSignature) {
    const std::string payload = "#!/bin/sh\n# Makeself stand-in\nbad";
    // Version, file name and trusted comment all agree; only the signing key is the wrong one, so
    // nothing else can cause the refusal.
    serve_release("bad", payload, "2.5.0", other_key_);
    register_with("bad");
    // The check succeeds because it does not verify the package's signature; that happens once the
    // package is downloaded.
    auto checked = call("updater.check", {{"timeout", 30000}});
    ASSERT_TRUE(checked) << checked.error();
    auto done = call("updater.download_and_install",
                     {{"rid", (*checked)["rid"]}, {"onEvent", 7}, {"timeout", 600000}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The signature was created with a different key than the one provided");
    std::lock_guard lock(launched_mutex_);
    // The refusal has to come before the launch hook, so no command line may be recorded.
    EXPECT_TRUE(launched_.empty());
}

}  // namespace
}  // namespace norvanta::updater
