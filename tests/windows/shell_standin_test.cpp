// The real shell program under Wine with the WebView2 stand-in beside a copy of it (the stand-in's
// own file says what it does). Everything after "the engine is up" runs for real: the agent's
// promotion and start, the page's assets, the bridge with the real command handler, the access
// policy, the quit paths, and the web view's handling of focus, failures, moves and visibility.
// The explorer stand-in of the command tests records what the commands start.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>
// After windows.h, which they need.
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/windows_integration.h"
#include "os/paths.h"
#include "os/tcp.h"
#include "shell_test_support.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace norvanta {
namespace {

namespace fs = std::filesystem;
using shell_test::agent_port_answers;
using shell_test::Handle;
using shell_test::local_app_data;

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char PAGE[] = "http://norvanta.localhost/index.html";
constexpr char DOCUMENT_UP[] = "document http://norvanta.localhost/index.html with start script";
constexpr wchar_t TRAY_CLASS[] = L"it.norvanta.labels.agent.tray";
constexpr wchar_t MESSAGES_CLASS[] = L"it.norvanta.labels.agent.messages";
// The notification icon's callback message (the Win32 backend's NOTIFY_ICON_MESSAGE).
constexpr UINT NOTIFY_ICON_MESSAGE = WM_APP + 2;
// Cold Wine starts of the shell and of the agent it launches take their time.
constexpr auto START_LIMIT = 90s;

// Whether the agent could take its port now, binding as it does. An agent that was killed leaves
// its port's connections waiting (TIME_WAIT) for a while, and the next agent's bind fails until
// they are gone.
bool agent_port_free() {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(49210);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::closesocket(s);
    ::WSACleanup();
    return bound;
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                       std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// A window of the process `pid` with the class `name`.
HWND window_of(DWORD pid, const wchar_t* name) {
    struct Search {
        DWORD pid;
        const wchar_t* name;
        HWND found;
    } search{pid, name, nullptr};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* search = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            wchar_t class_name[256] = {};
            ::GetClassNameW(window, class_name, 256);
            if (owner == search->pid && std::wstring_view(class_name) == search->name) {
                search->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

class ShellWithStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(agent_port_answers()) << "something already answers on 127.0.0.1:49210";
        ASSERT_TRUE(test::eventually(agent_port_free, 120s)) << "127.0.0.1:49210 stays taken";
        const fs::path shell = fs::absolute(fs::u8path(NORVANTA_SHELL_EXE));
        app_ = temp_.path() / "app";
        fs::create_directories(app_);
        fs::copy_file(shell, app_ / shell.filename());
        fs::copy(shell.parent_path() / "backend", app_ / "backend", fs::copy_options::recursive);
        fs::copy_file(fs::u8path(NORVANTA_WEBVIEW2_STANDIN), app_ / "WebView2Loader.dll");
        fs::copy_file(fs::u8path(NORVANTA_EXPLORER_RECORDER), app_ / "explorer.exe");
        exe_ = app_ / shell.filename();
        standin_ = temp_.path() / "standin";
        fs::create_directories(standin_);
        install_root_ = local_app_data() / "NorvantaAgent";
        install_root_existed_ = fs::exists(install_root_);
    }

    void TearDown() override {
        if (job_.value != nullptr) ::TerminateJobObject(job_.value, 1);
        if (process_.value != nullptr) ::WaitForSingleObject(process_.value, 10'000);
        test::eventually([] { return !agent_port_answers(); }, 10s);
        std::error_code ec;
        if (!install_root_existed_) fs::remove_all(install_root_, ec);
    }

    // Starts the shell with `rules` as the first lines of the stand-in's script.
    void start(const std::vector<std::string>& rules = {}) {
        for (const auto& rule : rules) script(rule);
        ::SetEnvironmentVariableW(L"NORVANTA_WEBVIEW2_STANDIN", standin_.c_str());
        ::SetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", (temp_.path() / "starts.txt").c_str());
        // Wine's socket tables name no owners: the test build of the shell takes the agent
        // port's owner from here. A file lets a case change it while the shell runs.
        test::write_file(port_owner_file(), port_owner_);
        ::SetEnvironmentVariableW(L"NORVANTA_TEST_PORT_OWNER",
                                  (L"@" + port_owner_file().native()).c_str());
        // Wine starts its desktop process for the first program that touches the desktop; this
        // one does it, so that the process stays out of the shell's job.
        ASSERT_NE(::GetDesktopWindow(), nullptr);
        job_.value = ::CreateJobObjectW(nullptr, nullptr);
        ASSERT_NE(job_.value, nullptr);
        Handle error{::CreateFileW((temp_.path() / "stderr.txt").c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr)};
        ::SetHandleInformation(error.value, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdError = error.value;
        startup.hStdOutput = error.value;
        PROCESS_INFORMATION started{};
        std::wstring command_line = L"\"" + exe_.native() + L"\"" + arguments_;
        ASSERT_TRUE(::CreateProcessW(exe_.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                     CREATE_SUSPENDED, nullptr, temp_.path().c_str(), &startup,
                                     &started))
            << ::GetLastError();
        process_.value = started.hProcess;
        pid_ = started.dwProcessId;
        ASSERT_TRUE(::AssignProcessToJobObject(job_.value, process_.value));
        ::ResumeThread(started.hThread);
        ::CloseHandle(started.hThread);
        ::SetEnvironmentVariableW(L"NORVANTA_WEBVIEW2_STANDIN", nullptr);
        ::SetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", nullptr);
        ::SetEnvironmentVariableW(L"NORVANTA_TEST_PORT_OWNER", nullptr);
    }

    fs::path port_owner_file() const { return temp_.path() / "port-owner.txt"; }

    // Starts the shell and waits until its page is up and its agent answers.
    void start_up(const std::vector<std::string>& rules = {}) {
        ASSERT_NO_FATAL_FAILURE(start(rules));
        ASSERT_TRUE(wait_for(DOCUMENT_UP)) << story();
        ASSERT_TRUE(test::eventually(agent_port_answers, START_LIMIT))
            << "the agent never answered; the shell said: " << stderr_text();
    }

    void script(const std::string& line) {
        std::ofstream out(standin_ / "script.txt", std::ios::app | std::ios::binary);
        out << line << "\n";
    }

    std::vector<std::string> calls() const { return lines_of(standin_ / "calls.txt"); }

    // The record and, once the shell ended, how: for failure messages.
    std::string story() const {
        std::string text = joined(calls());
        DWORD code = 0;
        if (process_.value != nullptr && ::GetExitCodeProcess(process_.value, &code) &&
            code != STILL_ACTIVE) {
            text += "the shell ended with " + std::to_string(code) + ": " + stderr_text();
        }
        return text;
    }

    std::string stderr_text() const { return test::read_file(temp_.path() / "stderr.txt"); }

    // Standard error less the line of a start that could not tell who holds the agent port:
    // Wine's listener table names no owning processes, so every start that meets its own agent
    // there says so once.
    std::string stderr_without_unreadable_table() const {
        std::string rest;
        std::istringstream lines(stderr_text());
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("Could not tell who holds the agent port")) rest += line + "\n";
        }
        return rest;
    }

    // Waits until the record holds a line starting with `prefix` (the `count`th such line).
    bool wait_for(std::string_view prefix, std::size_t count = 1,
                  std::chrono::milliseconds limit = START_LIMIT) {
        return test::eventually(
                   [&] { return starting_with(calls(), prefix).size() >= count || exited(); },
                   limit) &&
               starting_with(calls(), prefix).size() >= count;
    }

    bool exited() const { return ::WaitForSingleObject(process_.value, 0) == WAIT_OBJECT_0; }

    // Waits for the shell to end; its exit code, or nothing when it did not end in time.
    std::optional<DWORD> exit_code(std::chrono::milliseconds limit = 60s) {
        if (::WaitForSingleObject(process_.value, static_cast<DWORD>(limit.count())) !=
            WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD code = 0;
        ::GetExitCodeProcess(process_.value, &code);
        return code;
    }

    // Every delivery the bridge made to the page, by the id of the call it answers.
    std::optional<json> reply_to(std::uint64_t id) const {
        for (const auto& line : starting_with(calls(), "WebView.ExecuteScript deliver ")) {
            auto envelope = json::parse(line.substr(30), nullptr, false);
            if (envelope.is_object() && envelope.value("id", std::uint64_t{0}) == id) {
                return envelope;
            }
        }
        return std::nullopt;
    }

    // A call as the page's bridge script posts it, from `source`; its reply.
    json call(const std::string& name, const json& args = json::object(),
              const std::string& source = PAGE, std::chrono::milliseconds limit = 30s) {
        const std::uint64_t id = ++last_id_;
        const json message{{"token", "%TOKEN%"}, {"id", id}, {"name", name}, {"args", args}};
        script("post main " + source + " " + message.dump());
        std::optional<json> reply;
        test::eventually([&] { return (reply = reply_to(id)).has_value() || exited(); }, limit);
        return reply.value_or(json{{"ok", nullptr}, {"error", "no reply"}});
    }

    // The shell's own windows.
    HWND main_window() const { return window_of(pid_, config::kShellWindowClass); }
    HWND tray_window() const { return window_of(pid_, TRAY_CLASS); }

    // Picks the tray menu's item at `index` (0: the disabled version line, 1: "Open Agent",
    // 2: "Hide", 3: "Save support report…", 4: "Quit", with "Start agent" hidden while the
    // agent runs) as the keyboard does
    // in the open menu, which moves over a disabled item as over any other.
    void choose_tray_item(int index) {
        HWND tray = tray_window();
        ASSERT_NE(tray, nullptr);
        ASSERT_TRUE(::PostMessageW(tray, NOTIFY_ICON_MESSAGE, 0, MAKELPARAM(WM_CONTEXTMENU, 0)));
        HWND menu = nullptr;
        ASSERT_TRUE(test::eventually([&] {
            return (menu = window_of(pid_, L"#32768")) != nullptr;
        })) << "the tray menu did not open";
        for (int i = 0; i <= index; ++i) ::PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
        ::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    }

    // What the record says went wrong with the deferrals of WebResourceRequested: a completion
    // off the UI thread, twice, or against a closed view, and a request left hanging.
    std::vector<std::string> deferral_faults() const {
        std::vector<std::string> faults;
        for (const auto& line : calls()) {
            if (line.find("off the UI thread") != std::string::npos ||
                line.find("Complete twice") != std::string::npos ||
                line.find("after the view closed") != std::string::npos ||
                line.find("after its view closed") != std::string::npos ||
                line.find(" hangs: ") != std::string::npos) {
                faults.push_back(line);
            }
        }
        return faults;
    }

    // The answer the stand-in recorded for the request `name`: status, reason, headers, body.
    struct Answer {
        int status = 0;
        std::string reason;
        std::vector<std::string> headers;  // "Name: value"
        std::string body;
        [[nodiscard]] std::string header(std::string_view name) const {
            for (const auto& line : headers) {
                if (line.size() > name.size() + 1 && line[name.size()] == ':' &&
                    ::_strnicmp(line.c_str(), std::string(name).c_str(), name.size()) == 0) {
                    return line.substr(name.size() + 2);
                }
            }
            return {};
        }
    };
    std::optional<Answer> request(const std::string& name, const std::string& line,
                                  std::chrono::milliseconds limit = 30s) {
        script("request " + name + " " + line);
        if (!wait_for("answered " + name + " ", 1, limit)) return std::nullopt;
        Answer answer;
        auto head = lines_of(standin_ / (name + ".head"));
        for (auto& text : head) {
            if (!text.empty() && text.back() == '\r') text.pop_back();
        }
        if (head.size() < 2) return std::nullopt;
        answer.status = std::stoi(head[0]);
        answer.reason = head[1];
        for (std::size_t i = 2; i < head.size(); ++i) {
            if (!head[i].empty()) answer.headers.push_back(head[i]);
        }
        answer.body = test::read_file(standin_ / (name + ".body"));
        return answer;
    }

    // The shell ended with 0, its agent with it, and it released every object of the engine.
    // Ends this case's shell and readies the fixture for another start within the same test.
    void restart_fixture() {
        TearDown();
        job_.close();
        process_.close();
        pid_ = 0;
        std::error_code ignored;
        fs::remove(standin_ / "calls.txt", ignored);
        fs::remove(standin_ / "script.txt", ignored);
        ASSERT_TRUE(test::eventually(agent_port_free, 120s)) << "127.0.0.1:49210 stays taken";
    }

    // The shell's own log.
    std::string shell_log() const {
        return test::read_file(install_root_ / "data" / "logs" / "desktop-shell.log");
    }

    // The environments the shell asked for, refused ones included.
    std::size_t environments_asked() const {
        std::size_t count = 0;
        for (const auto& line :
             starting_with(calls(), "CreateCoreWebView2EnvironmentWithOptions ")) {
            if (!line.starts_with("CreateCoreWebView2EnvironmentWithOptions refused")) ++count;
        }
        return count;
    }

    void expect_clean_exit() {
        const auto code = exit_code();
        ASSERT_TRUE(code.has_value()) << "the shell did not end";
        EXPECT_EQ(*code, 0u) << stderr_text();
        EXPECT_EQ(stderr_without_unreadable_table(), "");
        EXPECT_TRUE(test::eventually([] { return !agent_port_answers(); }, 20s))
            << "the agent still answers";
        ASSERT_TRUE(wait_for("live objects at exit: ", 1, 10s)) << story();
        EXPECT_EQ(starting_with(calls(), "live objects at exit: ").back(),
                  "live objects at exit: 0");
        EXPECT_EQ(joined(deferral_faults()), "");
    }

    test::TempDir temp_;
    fs::path app_;
    fs::path exe_;
    fs::path standin_;
    fs::path install_root_;
    bool install_root_existed_ = false;
    Handle job_;
    Handle process_;
    DWORD pid_ = 0;
    std::wstring arguments_;  // after the program's name on its command line, with a blank first
    std::string port_owner_ = "self";  // NORVANTA_TEST_PORT_OWNER at the start
    std::uint64_t last_id_ = 0;
};

// ---- The page, the commands and the access policy -------------------------------------------

TEST_F(ShellWithStandIn, ServesThePageByteForByte) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    // The engine asked for the page through the shell's handler, which answered it. The filter
    // takes every source (the page, its frames and its workers): context 0 is
    // COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, 4294967295 COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_
    // KINDS_ALL. The deprecated call, which misses workers and cross-origin frames, is not made.
    EXPECT_TRUE(starting_with(calls(), "WebView.AddWebResourceRequestedFilter ").empty())
        << story();
    const auto filters =
        starting_with(calls(), "WebView.AddWebResourceRequestedFilterWithRequestSourceKinds ");
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0],
              "WebView.AddWebResourceRequestedFilterWithRequestSourceKinds "
              "http://norvanta.localhost/* 0 4294967295");

    struct Row {
        std::string extension;
        std::string type;
    };
    const std::vector<Row> types = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}};
    const fs::path dist = fs::u8path(NORVANTA_UI_DIST_DIR);
    int served = 0;
    std::vector<std::string> kinds;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = fs::relative(entry.path(), dist).generic_string();
        const std::string name = "asset" + std::to_string(++served);
        SCOPED_TRACE(relative);
        script("request " + name + " http://norvanta.localhost/" + relative);
        ASSERT_TRUE(wait_for("answered " + name + " ", 1, 20s)) << story();
        const auto head = lines_of(standin_ / (name + ".head"));
        ASSERT_GE(head.size(), 3u);
        EXPECT_EQ(head[0], "200");
        EXPECT_EQ(test::read_file(standin_ / (name + ".body")), test::read_file(entry.path()));
        for (const Row& row : types) {
            if (relative.ends_with(row.extension)) {
                EXPECT_EQ(head[2], "Content-Type: " + row.type + "\r");
                kinds.push_back(row.extension);
            }
        }
    }
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), ".html"), kinds.end());
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), ".js"), kinds.end());
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), ".css"), kinds.end());

    // A path the page does not have gets the page's document (its own routes live there), and
    // nothing under the filter is left to the network.
    script("request missing http://norvanta.localhost/no/such/file.js");
    ASSERT_TRUE(wait_for("answered missing ", 1, 20s)) << story();
    const auto head = lines_of(standin_ / "missing.head");
    ASSERT_GE(head.size(), 3u);
    EXPECT_EQ(head[0], "200");
    EXPECT_EQ(head[2], "Content-Type: text/html\r");
    EXPECT_EQ(test::read_file(standin_ / "missing.body"), test::read_file(dist / "index.html"));
    EXPECT_TRUE(starting_with(calls(), "unanswered").empty()) << story();
}

TEST_F(ShellWithStandIn, TheCommandsAnswerThroughTheBridge) {
    // The https handler of the test prefix is the explorer stand-in, as in the command tests.
    const std::wstring handler =
        L"\"" + (app_ / "explorer.exe").native() + L"\" --single-argument %1";
    ASSERT_EQ(
        ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\https\\shell\\open\\command",
                          nullptr, REG_SZ, handler.c_str(),
                          static_cast<DWORD>((handler.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(start_up());

    const json ok_null{{"ok", true}, {"value", nullptr}};
    struct Row {
        std::string name;
        json args;
        json reply;
        std::string started;  // the argument the explorer stand-in got, if any
    };
    const std::vector<Row> rows = {
        {"application_update_mode", json::object(), {{"ok", true}, {"value", "automatic"}}, ""},
        // The agent answers already: the start command finds it and starts nothing.
        {"start_agent", json::object(), ok_null, ""},
        {"open_url",
         {{"url", "https://example.test/pair?code=1&next=2"}},
         ok_null,
         "https://example.test/pair?code=1&next=2"},
        {"open_url",
         {{"url", "file:///C:/windows"}},
         {{"ok", false}, {"error", "Unsupported URL"}},
         ""},
        // The folder commands start Explorer from the Windows folder, never from the search path,
        // and Wine's Explorer stays open until its window closes: the command tests hand their
        // recorder to those commands through the file-manager parameter instead. Here only their
        // refusals, which start nothing.
        {"open_storage_folder",
         {{"kind", "elsewhere"}},
         {{"ok", false}, {"error", "Unsupported storage folder"}},
         ""},
        {"reveal_job_file",
         {{"jobId", "a7.x"}, {"kind", "pdf"}},
         {{"ok", false}, {"error", "Invalid job ID"}},
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + " " + row.args.dump());
        fs::remove(temp_.path() / "starts.txt");
        json reply = call(row.name, row.args);
        reply.erase("id");
        EXPECT_EQ(reply, row.reply);
        if (!row.started.empty()) {
            EXPECT_TRUE(test::eventually([&] {
                return test::read_file(temp_.path() / "starts.txt").find("arg=" + row.started) !=
                       std::string::npos;
            })) << test::read_file(temp_.path() / "starts.txt");
        }
    }

    // The update pair: the agent stops for the update and comes back after a failed one.
    json reply = call("prepare_for_app_update");
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_TRUE(test::eventually([] { return !agent_port_answers(); }, 20s));
    reply = call("recover_after_failed_update", json::object(), PAGE, START_LIMIT);
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_TRUE(test::eventually(agent_port_answers, START_LIMIT));

    ASSERT_TRUE(
        ::PostMessageW(main_window(), ::RegisterWindowMessageW(config::kShellQuitMessage), 0, 0));
    expect_clean_exit();
}

TEST_F(ShellWithStandIn, AccessPolicyHolds) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    // Another origin in the main frame is answered with a refusal.
    json reply = call("application_update_mode", json::object(), "http://evil.example/");
    EXPECT_EQ(reply.value("ok", true), false) << reply;
    EXPECT_EQ(reply.value("error", ""), "application_update_mode not allowed from this page");
    // A frame's post never reaches the bridge: no answer comes, while the next call of the page
    // is answered.
    const json framed{
        {"token", "%TOKEN%"}, {"id", 4242}, {"name", "open_logs_folder"}, {"args", json::object()}};
    script("post frame " + std::string(PAGE) + " " + framed.dump());
    reply = call("application_update_mode");
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_FALSE(reply_to(4242).has_value());
    EXPECT_FALSE(fs::exists(temp_.path() / "starts.txt")) << "the frame's call ran";

    // Navigations away are cancelled; within the origin they go on.
    script("navigate https://example.test/");
    ASSERT_TRUE(wait_for("navigation cancelled https://example.test/", 1, 20s)) << story();
    script("navigate http://norvanta.localhost.evil.example/index.html");
    ASSERT_TRUE(wait_for("navigation cancelled http://norvanta.localhost.evil.example/", 1, 20s));
    script("navigate http://norvanta.localhost/index.html");
    ASSERT_TRUE(wait_for(DOCUMENT_UP, 2, 20s)) << story();

    // A new window is handled without one.
    script("open https://example.test/popup");
    ASSERT_TRUE(wait_for("new window https://example.test/popup", 1, 20s));
    EXPECT_EQ(
        starting_with(calls(), "new window https://example.test/popup"),
        std::vector<std::string>{"new window https://example.test/popup handled without a view"});
}

// ---- Quitting --------------------------------------------------------------------------------

TEST_F(ShellWithStandIn, TrayQuitStopsTheAgentAndExitsZero) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    ASSERT_NO_FATAL_FAILURE(choose_tray_item(4));
    expect_clean_exit();
}

// The support reports in `folder`, by name.
std::vector<fs::path> support_reports_in(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("norvanta-support-") && name.ends_with(".zip")) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Whether `file` holds a whole zip: its local header first, its directory's end last (the
// report has no archive comment).
bool whole_zip(const fs::path& file) {
    const std::string bytes = test::read_file(file);
    return bytes.size() > 22 && bytes.starts_with("PK\x03\x04") &&
           bytes.compare(bytes.size() - 22, 4, "PK\x05\x06") == 0;
}

// The real pop-up menu, walked from the keyboard: the item after "Hide" saves a support report
// into this user's Downloads folder, as the page's button does.
TEST_F(ShellWithStandIn, TrayMenuSavesASupportReport) {
    auto downloads = os::system_paths().downloads_dir();
    ASSERT_TRUE(downloads) << downloads.error();
    const std::vector<fs::path> before = support_reports_in(*downloads);
    ASSERT_NO_FATAL_FAILURE(start_up());
    ASSERT_NO_FATAL_FAILURE(choose_tray_item(3));
    std::vector<fs::path> made;
    const bool saved = test::eventually(
        [&] {
            made.clear();
            for (const auto& report : support_reports_in(*downloads)) {
                if (std::find(before.begin(), before.end(), report) == before.end()) {
                    made.push_back(report);
                }
            }
            return made.size() == 1 && whole_zip(made.front());
        },
        60s);
    for (const auto& report : made) fs::remove(report);
    ASSERT_TRUE(saved) << made.size() << " new reports; " << story();
    EXPECT_FALSE(exited()) << story();
}

TEST_F(ShellWithStandIn, SessionEndStopsTheAgentAndExitsZero) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    HWND messages = window_of(pid_, MESSAGES_CLASS);
    ASSERT_NE(messages, nullptr);
    DWORD_PTR answer = 0;
    ::SendMessageTimeoutW(messages, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 30'000, &answer);
    ::SendMessageTimeoutW(messages, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 30'000, &answer);
    expect_clean_exit();
}

TEST_F(ShellWithStandIn, QuitDuringCreationEndsCleanly) {
    // The controller comes late; the quit message arrives while the shell waits for it.
    ASSERT_NO_FATAL_FAILURE(start({"delay controller 4000"}));
    ASSERT_TRUE(wait_for("Environment.CreateCoreWebView2Controller")) << story();
    HWND window = nullptr;
    ASSERT_TRUE(test::eventually([&] { return (window = main_window()) != nullptr; }));
    ASSERT_TRUE(::PostMessageW(window, ::RegisterWindowMessageW(config::kShellQuitMessage), 0, 0));
    const auto code = exit_code();
    ASSERT_TRUE(code.has_value()) << "the shell did not end: the quit was lost";
    EXPECT_EQ(*code, 0u) << stderr_text();
    EXPECT_EQ(stderr_text(), "");
    EXPECT_FALSE(agent_port_answers());
}

TEST_F(ShellWithStandIn, AFailedWebViewEndsTheStartWith101) {
    // The engine refuses the window's web view: the start ends before any agent is started.
    ASSERT_NO_FATAL_FAILURE(start({"fail controller 80004005"}));
    const auto code = exit_code();
    ASSERT_TRUE(code.has_value()) << story();
    EXPECT_EQ(*code, 101u) << story();
    EXPECT_NE(stderr_text(), "");
    EXPECT_EQ(stderr_text().find('\n'), stderr_text().size() - 1) << "one line";
    EXPECT_FALSE(agent_port_answers());
}

// ---- The web view --------------------------------------------------------------------------

TEST_F(ShellWithStandIn, BrowserDefaults) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    const auto settings = starting_with(calls(), "Settings.put_");
    auto has = [&](const std::string& line) {
        return std::find(settings.begin(), settings.end(), line) != settings.end();
    };
    EXPECT_TRUE(has("Settings.put_IsZoomControlEnabled 0")) << joined(settings);
    EXPECT_TRUE(has("Settings.put_AreBrowserAcceleratorKeysEnabled 0")) << joined(settings);
    EXPECT_TRUE(has("Settings.put_IsStatusBarEnabled 0")) << joined(settings);
    // Developer tools stay only in builds made for automation or debugging.
    EXPECT_TRUE(has(std::string("Settings.put_AreDevToolsEnabled ") +
                    (NORVANTA_WEBVIEW_DEV_TOOLS ? "1" : "0")))
        << joined(settings);
}

TEST_F(ShellWithStandIn, NavigatesOnlyOnceTheStartScriptIsIn) {
    // The engine takes its time to add the start script.
    ASSERT_NO_FATAL_FAILURE(start_up({"delay script 1500"}));
    const auto all = calls();
    const auto added =
        std::find(all.begin(), all.end(), "completed AddScriptToExecuteOnDocumentCreated");
    const auto navigated = std::find_if(all.begin(), all.end(), [](const std::string& line) {
        return line.starts_with("WebView.Navigate ");
    });
    ASSERT_NE(added, all.end());
    ASSERT_NE(navigated, all.end());
    EXPECT_LT(added, navigated) << joined(all);
    EXPECT_TRUE(
        starting_with(all, "document http://norvanta.localhost/index.html without").empty());
    EXPECT_EQ(call("application_update_mode").value("value", ""), "automatic");
}

TEST_F(ShellWithStandIn, RequestsOfEverySourceAreAnsweredUnderADeferral) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    const std::string page = test::read_file(fs::u8path(NORVANTA_UI_DIST_DIR) / "index.html");
    const std::vector<std::string> sources = {"document", "shared_worker", "service_worker",
                                              "cross_origin_frame"};
    for (const auto& source : sources) {
        SCOPED_TRACE(source);
        const auto answer =
            request("from_" + source, "http://norvanta.localhost/index.html source=" + source);
        ASSERT_TRUE(answer.has_value()) << story();
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->reason, "OK");
        EXPECT_EQ(answer->body, page);
    }
    // A request with a method, headers and a body reaches the handler whole and is answered.
    const auto posted = request("posted",
                                "http://norvanta.localhost/index.html method=POST "
                                "header=Content-Type:application/json body={\"a\": \"b c\"}");
    ASSERT_TRUE(posted.has_value()) << story();
    EXPECT_TRUE(starting_with(calls(), "request http://norvanta.localhost/").empty()) << story();
    EXPECT_EQ(joined(deferral_faults()), "");
}

TEST_F(ShellWithStandIn, AnAddressWithCharactersOutsidePrintableAsciiIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    struct Row {
        std::string name;
        std::string uri;
        int status;
    };
    const std::vector<Row> rows = {
        // Encoded, the same bytes pass as they are.
        {"encoded", "http://norvanta.localhost/index.html?q=%C3%A9%0D%0A", 200},
        {"raw_non_ascii", "http://norvanta.localhost/index.html?q=\xC3\xA9", 400},
        {"raw_delete", "http://norvanta.localhost/index.html?q=\x7F", 400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto answer = request(row.name, row.uri);
        ASSERT_TRUE(answer.has_value()) << story();
        EXPECT_EQ(answer->status, row.status) << answer->body;
        if (row.status == 400) {
            EXPECT_EQ(answer->reason, "Bad Request");
        }
    }
}

// ---- The relay to the agent ---------------------------------------------------------------
// The shell forwards the page's /agent/ requests to the agent on 127.0.0.1:49210 after checking
// who holds the server end of each connection.

// The agent's pid, from its status through the relay.
std::optional<DWORD> agent_pid(const json& status) {
    if (!status.contains("agent") || !status["agent"].contains("pid")) return std::nullopt;
    return status["agent"]["pid"].get<DWORD>();
}

TEST_F(ShellWithStandIn, ForwardsThePagesRequestsToTheAgent) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    const std::string json_accept = "header=Accept:application/json";
    const auto expect_relayed = [](const Answer& answer) {
        EXPECT_EQ(answer.header("Content-Security-Policy"), "sandbox; default-src 'none'");
        EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(answer.header("X-Norvanta-Relay"), "");
    };

    // The status.
    auto status = request("status", "http://norvanta.localhost/agent/status " + json_accept);
    ASSERT_TRUE(status.has_value()) << story();
    EXPECT_EQ(status->status, 200) << status->body;
    expect_relayed(*status);
    const json state = json::parse(status->body, nullptr, false);
    ASSERT_TRUE(state.is_object()) << status->body;
    EXPECT_EQ(state["agent"].value("state", ""), "ACTIVE");

    // A save with a JSON body: the agent takes it, restarts, and reads it back.
    auto saved = request(
        "save", "http://norvanta.localhost/agent/changeServerSettings method=POST " + json_accept +
                    " header=Content-Type:application/json body={\"agent_name\": "
                    "\"Wine relay\"}");
    ASSERT_TRUE(saved.has_value()) << story();
    EXPECT_EQ(saved->status, 200) << saved->body;
    EXPECT_EQ(saved->body, "Settings saved. Restarting.");
    expect_relayed(*saved);
    std::optional<Answer> config;
    int attempt = 0;
    EXPECT_TRUE(test::eventually(
        [&] {
            config = request("config" + std::to_string(++attempt),
                             "http://norvanta.localhost/agent/retrieveConfig " + json_accept);
            return config && config->status == 200 &&
                   json::parse(config->body, nullptr, false).value("agent_name", "") ==
                       "Wine relay";
        },
        START_LIMIT))
        << (config ? config->body : story());

    // A refused save: the agent's 400 and its error text pass through.
    auto refused =
        request("refused", "http://norvanta.localhost/agent/changeServerSettings method=POST " +
                               json_accept +
                               " header=Content-Type:application/json body={\"loglevel\": "
                               "\"loud\"}");
    ASSERT_TRUE(refused.has_value()) << story();
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->reason, "Bad Request");
    EXPECT_NE(refused->body.find("loglevel must be one of debug, info, warn, error"),
              std::string::npos)
        << refused->body;
    expect_relayed(*refused);

    // A preview: the agent's answer for a job it does not have, with its status.
    auto preview = request("preview", "http://norvanta.localhost/agent/svgs/job-0001/preview");
    ASSERT_TRUE(preview.has_value()) << story();
    EXPECT_EQ(preview->status, 404) << preview->body;
    EXPECT_NE(preview->body.find("SVG file not found"), std::string::npos) << preview->body;
    expect_relayed(*preview);

    // Nothing listening: the agent is ended, and until the shell starts it again the relay
    // answers 502 "unreachable". The restart comes a second later; a few tries catch the gap.
    bool unreachable = false;
    for (int round = 0; round < 3 && !unreachable; ++round) {
        auto before = request("pid" + std::to_string(round),
                              "http://norvanta.localhost/agent/status " + json_accept, START_LIMIT);
        ASSERT_TRUE(before.has_value()) << story();
        const auto pid = agent_pid(json::parse(before->body, nullptr, false));
        ASSERT_TRUE(pid.has_value()) << before->body;
        Handle agent{::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, *pid)};
        ASSERT_NE(agent.value, nullptr);
        ::TerminateProcess(agent.value, 1);
        ::WaitForSingleObject(agent.value, 10'000);
        auto gap = request("gap" + std::to_string(round),
                           "http://norvanta.localhost/agent/status " + json_accept);
        ASSERT_TRUE(gap.has_value()) << story();
        if (gap->status == 502) {
            EXPECT_EQ(gap->header("X-Norvanta-Relay"), "unreachable");
            unreachable = true;
        }
        ASSERT_TRUE(test::eventually(agent_port_answers, START_LIMIT));
    }
    EXPECT_TRUE(unreachable) << story();
    EXPECT_EQ(joined(deferral_faults()), "");
}

TEST_F(ShellWithStandIn, ThePortOfAnotherUserGetsNoRequest) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    const std::string status_line =
        "http://norvanta.localhost/agent/status header=Accept:application/json";
    auto ours = request("ours", status_line);
    ASSERT_TRUE(ours.has_value()) << story();
    EXPECT_EQ(ours->status, 200);

    // From now on the server end of every connection reads as another user's: the relay sends
    // nothing, and says why.
    test::write_file(port_owner_file(), "other");
    auto theirs = request("theirs", status_line);
    ASSERT_TRUE(theirs.has_value()) << story();
    EXPECT_EQ(theirs->status, 502);
    EXPECT_EQ(theirs->header("X-Norvanta-Relay"), "other-user");
    auto save = request("save",
                        "http://norvanta.localhost/agent/changeServerSettings method=POST "
                        "header=Content-Type:application/json body={\"agent_name\": \"x\"}");
    ASSERT_TRUE(save.has_value()) << story();
    EXPECT_EQ(save->status, 502);
    EXPECT_EQ(save->header("X-Norvanta-Relay"), "other-user");

    // The supervisor's own probes meet the same owner meanwhile and may say so on standard
    // error; what matters here is that the page's requests never left the shell.
    EXPECT_EQ(joined(deferral_faults()), "");
    ASSERT_TRUE(
        ::PostMessageW(main_window(), ::RegisterWindowMessageW(config::kShellQuitMessage), 0, 0));
    EXPECT_TRUE(exit_code().has_value()) << story();
}

TEST_F(ShellWithStandIn, AnAssetWithoutAResponseIsAnswered500) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    script("fail-once response 8007000E");
    script("request broken http://norvanta.localhost/index.html");
    ASSERT_TRUE(wait_for("answered broken ", 1, 20s)) << story();
    EXPECT_EQ(lines_of(standin_ / "broken.head")[0], "500");
    EXPECT_EQ(lines_of(standin_ / "broken.head")[1], "Internal Server Error");
    EXPECT_TRUE(starting_with(calls(), "unanswered").empty()) << story();
}

TEST_F(ShellWithStandIn, FocusGoesIntoThePage) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    // Reason 0: COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC.
    const std::string focus = "Controller.MoveFocus 0";
    // After start.
    ASSERT_TRUE(wait_for(focus, 1, 10s)) << story();
    // After "Open Agent" in the tray menu.
    std::size_t before = starting_with(calls(), focus).size();
    ASSERT_NO_FATAL_FAILURE(choose_tray_item(1));
    EXPECT_TRUE(wait_for(focus, before + 1, 20s)) << story();
    // After the window is activated again from another program's window (Alt+Tab).
    HWND window = main_window();
    ASSERT_NE(window, nullptr);
    HWND other = ::CreateWindowExW(0, L"STATIC", L"other program", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                   0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    ::SetForegroundWindow(other);
    ASSERT_TRUE(test::eventually([&] { return ::GetForegroundWindow() == other; }, 10s));
    before = starting_with(calls(), focus).size();
    ::SetForegroundWindow(window);
    EXPECT_TRUE(wait_for(focus, before + 1, 20s)) << story();
    ::DestroyWindow(other);
}

TEST_F(ShellWithStandIn, BackgroundStartWaitsInTheTrayUntilASecondStartShowsIt) {
    arguments_ = L" --background";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(test::eventually(agent_port_answers, START_LIMIT))
        << "the agent never answered; the shell said: " << stderr_text();
    ASSERT_TRUE(test::eventually([&] { return tray_window() != nullptr; }, 20s)) << story();
    HWND window = main_window();
    ASSERT_NE(window, nullptr) << "the window is made at start, hidden";
    EXPECT_FALSE(::IsWindowVisible(window));
    // Nobody sees the page yet, so no web view exists.
    EXPECT_TRUE(starting_with(calls(), "Environment.CreateCoreWebView2Controller").empty())
        << story();

    // The same user starts the program again: the running copy shows its window, and the second
    // one ends with 0 without a window or an icon of its own.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION second{};
    std::wstring command_line = L"\"" + exe_.native() + L"\"";
    ASSERT_TRUE(::CreateProcessW(exe_.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                 CREATE_SUSPENDED, nullptr, temp_.path().c_str(), &startup,
                                 &second))
        << ::GetLastError();
    Handle second_process{second.hProcess};
    ASSERT_TRUE(::AssignProcessToJobObject(job_.value, second.hProcess));
    ::ResumeThread(second.hThread);
    ::CloseHandle(second.hThread);
    ASSERT_EQ(::WaitForSingleObject(second.hProcess, 60'000), WAIT_OBJECT_0)
        << "the second copy did not end";
    DWORD code = 1;
    ::GetExitCodeProcess(second.hProcess, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(test::eventually([&] { return ::IsWindowVisible(window) != FALSE; }, 20s))
        << "the first copy's window stayed hidden";
    // Shown: the view is made then, and its page comes up.
    EXPECT_TRUE(wait_for(DOCUMENT_UP)) << story();
    EXPECT_FALSE(exited()) << story();
}

TEST_F(ShellWithStandIn, WindowMovesAndVisibilityReachTheEngine) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    HWND window = main_window();
    ASSERT_NE(window, nullptr);
    RECT place{};
    ::GetWindowRect(window, &place);
    ::SetWindowPos(window, nullptr, place.left + 40, place.top + 30, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_TRUE(wait_for("Controller.NotifyParentWindowPositionChanged", 1, 20s)) << story();

    // Hidden to the tray: the engine hears it; shown again: it hears that too.
    ASSERT_NO_FATAL_FAILURE(choose_tray_item(2));
    ASSERT_TRUE(test::eventually([&] { return !::IsWindowVisible(window); }));
    EXPECT_TRUE(wait_for("Controller.put_IsVisible 0", 1, 20s)) << story();
    ASSERT_NO_FATAL_FAILURE(choose_tray_item(1));
    ASSERT_TRUE(test::eventually([&] { return ::IsWindowVisible(window) != FALSE; }));
    EXPECT_TRUE(test::eventually([&] {
        return starting_with(calls(), "Controller.put_IsVisible").back() ==
               "Controller.put_IsVisible 1";
    })) << story();
}

TEST_F(ShellWithStandIn, ARendererThatFailsIsReloadedBoundedly) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    // Exited, then hung: each time the page is loaded again and answers.
    script("crash renderer");
    ASSERT_TRUE(wait_for("WebView.Reload", 1, 20s)) << story();
    ASSERT_TRUE(wait_for(DOCUMENT_UP, 2, 20s)) << story();
    // A hang is reported again every few seconds while it lasts: the first report alone
    // reloads nothing, the second in a row does.
    script("crash hang");
    ASSERT_TRUE(wait_for("crash hang", 1, 20s)) << story();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(starting_with(calls(), "WebView.Reload").size(), 1u) << story();
    script("crash hang");
    ASSERT_TRUE(wait_for("WebView.Reload", 2, 20s)) << story();
    ASSERT_TRUE(wait_for(DOCUMENT_UP, 3, 20s)) << story();
    EXPECT_EQ(call("application_update_mode").value("value", ""), "automatic");
    // A renderer that keeps failing is not reloaded for ever.
    for (int i = 0; i < 6; ++i) script("crash renderer");
    ASSERT_TRUE(wait_for("crash renderer", 7, 20s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(starting_with(calls(), "WebView.Reload").size(), 3u) << story();
}

TEST_F(ShellWithStandIn, ABrowserThatExitedIsCreatedAgain) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    script("crash browser");
    ASSERT_TRUE(wait_for("Controller.Close", 1, 20s)) << story();
    ASSERT_TRUE(wait_for("CreateCoreWebView2EnvironmentWithOptions", 2, 20s)) << story();
    // The new environment is asked for only once the old browser's processes have ended.
    {
        const auto all = calls();
        const auto exited =
            std::find(all.begin(), all.end(), "Environment.BrowserProcessExited failed");
        const auto made = std::find_if(all.rbegin(), all.rend(), [](const std::string& line) {
            return line.starts_with("CreateCoreWebView2EnvironmentWithOptions ");
        });
        ASSERT_NE(exited, all.end()) << story();
        EXPECT_LT(exited - all.begin(), all.rend() - made - 1) << story();
        EXPECT_TRUE(starting_with(all, "CreateCoreWebView2EnvironmentWithOptions refused").empty())
            << story();
    }
    EXPECT_TRUE(test::eventually([&] {
        return shell_log().find("engine's browser process ended, try 1 of 3") != std::string::npos;
    })) << shell_log();
    ASSERT_TRUE(wait_for("Environment.CreateCoreWebView2Controller", 2, 20s)) << story();
    ASSERT_TRUE(wait_for(DOCUMENT_UP, 2, 20s)) << story();
    // The new page has a working bridge.
    EXPECT_EQ(call("application_update_mode").value("value", ""), "automatic");
    ASSERT_TRUE(
        ::PostMessageW(main_window(), ::RegisterWindowMessageW(config::kShellQuitMessage), 0, 0));
    expect_clean_exit();
}

TEST_F(ShellWithStandIn, ABrowserThatCannotBeMadeAgainIsTriedThreeTimesAndSaysSo) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    script("fail environment 80004005");
    script("crash browser");
    // 1, 2 and 4 s apart, each try and its failure in the log, then the blank window said.
    ASSERT_TRUE(test::eventually(
        [&] { return shell_log().find("the window stays blank") != std::string::npos; }, 40s))
        << shell_log() << story();
    const std::string log = shell_log();
    for (int n = 1; n <= 3; ++n) {
        const std::string try_line = "browser process ended, try " + std::to_string(n) + " of 3";
        const std::string failed = "Try " + std::to_string(n) + " of 3 failed: ";
        EXPECT_NE(log.find(try_line), std::string::npos) << log;
        EXPECT_NE(log.find(failed), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("try 4 of"), std::string::npos) << log;
    EXPECT_EQ(environments_asked(), 4u) << story();
    EXPECT_FALSE(exited()) << story();
}

// How the engine may refuse a view at start, and what the shell does: retry once with a fresh
// environment, and only then end the start with 101.
TEST_F(ShellWithStandIn, AViewTheEngineRefusesIsTriedOnceMoreWithAFreshEnvironment) {
    const struct {
        const char* name;
        const char* rule;
        bool comes_up;
        std::size_t environments;
    } cases[] = {
        {"a controller refused once", "fail-once controller 80004005", true, 2},
        {"a start script refused once", "fail-once script 80004005", true, 2},
        // Refused while an earlier instance still exits: asked again, with no second view.
        {"an environment refused while the old one exits", "fail-once environment 8007139F", true,
         2},
        {"a start script always refused", "fail script 80004005", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start({c.rule}));
        if (c.comes_up) {
            ASSERT_TRUE(wait_for(DOCUMENT_UP)) << story();
            EXPECT_EQ(call("application_update_mode").value("value", ""), "automatic");
            ASSERT_TRUE(::PostMessageW(main_window(),
                                       ::RegisterWindowMessageW(config::kShellQuitMessage), 0, 0));
            expect_clean_exit();
        } else {
            const auto code = exit_code();
            ASSERT_TRUE(code.has_value()) << story();
            EXPECT_EQ(*code, 101u) << story();
            EXPECT_NE(stderr_text().find("start script"), std::string::npos) << stderr_text();
            // Never a page without its bridge.
            EXPECT_TRUE(starting_with(calls(), "WebView.Navigate").empty()) << story();
        }
        EXPECT_GE(environments_asked(), c.environments) << story();
        ASSERT_NO_FATAL_FAILURE(restart_fixture());
    }
}

TEST_F(ShellWithStandIn, AHiddenViewIsSuspendedThenReleasedAndMadeAgainOnANewEnvironment) {
    ::SetEnvironmentVariableW(L"NORVANTA_WEBVIEW_RELEASE_DELAY_MS", L"1500");
    ASSERT_NO_FATAL_FAILURE(start_up());
    ::SetEnvironmentVariableW(L"NORVANTA_WEBVIEW_RELEASE_DELAY_MS", nullptr);
    HWND window = main_window();
    ASSERT_NE(window, nullptr);
    ASSERT_NO_FATAL_FAILURE(choose_tray_item(2));
    ASSERT_TRUE(test::eventually([&] { return !::IsWindowVisible(window); }));
    // Hidden: the engine may trim the page and suspend it.
    EXPECT_TRUE(wait_for("WebView.put_MemoryUsageTargetLevel low", 1, 20s)) << story();
    EXPECT_TRUE(wait_for("WebView.TrySuspend", 1, 20s)) << story();
    // The page says it is idle; the view goes once the delay is over, and the browser with it.
    const json reported =
        call("page.report_state", {{"state", {{"view", "jobs"}}}, {"busy", false}});
    EXPECT_TRUE(reported.contains("ok")) << reported.dump();
    ASSERT_TRUE(wait_for("Controller.Close", 1, 20s)) << story();
    ASSERT_TRUE(wait_for("Environment.BrowserProcessExited normal", 1, 20s)) << story();
    // Shown again: a new environment (the newest runtime installed) and a new view.
    ASSERT_NO_FATAL_FAILURE(choose_tray_item(1));
    ASSERT_TRUE(wait_for("CreateCoreWebView2EnvironmentWithOptions ", 2, 20s)) << story();
    ASSERT_TRUE(wait_for(DOCUMENT_UP, 2, 20s)) << story();
    EXPECT_TRUE(starting_with(calls(), "CreateCoreWebView2EnvironmentWithOptions refused").empty())
        << story();
    EXPECT_EQ(starting_with(calls(), "WebView.put_MemoryUsageTargetLevel").back(),
              "WebView.put_MemoryUsageTargetLevel normal")
        << story();
    EXPECT_EQ(call("application_update_mode").value("value", ""), "automatic");
    ASSERT_TRUE(
        ::PostMessageW(main_window(), ::RegisterWindowMessageW(config::kShellQuitMessage), 0, 0));
    expect_clean_exit();
}

TEST_F(ShellWithStandIn, ARuntimeUpdateIsTakenWhenNobodySeesThePage) {
    ASSERT_NO_FATAL_FAILURE(start_up());
    HWND window = main_window();
    ASSERT_NE(window, nullptr);
    // Installed while the window is shown: the page stays until the window is hidden.
    script("update");
    ASSERT_TRUE(wait_for("Environment.NewBrowserVersionAvailable", 1, 20s)) << story();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(starting_with(calls(), "Controller.Close").empty()) << story();
    // Hidden, and the page idle: the view goes at once, with no delay, and its browser after it.
    ASSERT_NO_FATAL_FAILURE(choose_tray_item(2));
    ASSERT_TRUE(test::eventually([&] { return !::IsWindowVisible(window); }));
    call("page.report_state", {{"state", {{"view", "jobs"}}}, {"busy", false}});
    ASSERT_TRUE(wait_for("Controller.Close", 1, 20s)) << story();
    ASSERT_TRUE(wait_for("Environment.BrowserProcessExited normal", 1, 20s)) << story();
    EXPECT_NE(shell_log().find("Web view released for the newer web engine"), std::string::npos)
        << shell_log();
    // Shown: a new environment, which the newer runtime serves.
    ASSERT_NO_FATAL_FAILURE(choose_tray_item(1));
    ASSERT_TRUE(wait_for("CreateCoreWebView2EnvironmentWithOptions ", 2, 20s)) << story();
    ASSERT_TRUE(wait_for(DOCUMENT_UP, 2, 20s)) << story();
    EXPECT_EQ(call("application_update_mode").value("value", ""), "automatic");
    // Another update while hidden is taken at once.
    ASSERT_NO_FATAL_FAILURE(choose_tray_item(2));
    ASSERT_TRUE(test::eventually([&] { return !::IsWindowVisible(window); }));
    call("page.report_state", {{"state", {{"view", "jobs"}}}, {"busy", false}});
    script("update");
    ASSERT_TRUE(wait_for("Controller.Close", 2, 20s)) << story();
    ASSERT_TRUE(
        ::PostMessageW(main_window(), ::RegisterWindowMessageW(config::kShellQuitMessage), 0, 0));
    expect_clean_exit();
}

}  // namespace
}  // namespace norvanta
