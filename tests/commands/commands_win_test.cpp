// The desktop commands on Windows (under Wine in `make test`). Explorer and the https handler
// are stood in for by a recorder: explorer.exe beside this test program, handed to the commands
// as their file manager, and the https handler registered in the test prefix. The recorder exits
// with status 1 as the real explorer does.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h:
#include <tlhelp32.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/process.h"
#include "commands/commands.h"
#include "os/desktop.h"
#include "os/files.h"
#include "os/paths.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace norvanta::commands {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
    auto text = p.u8string();
    return std::string(text.begin(), text.end());
}

std::string outcome(const std::optional<Result<nlohmann::json>>& answer) {
    if (!answer) return "<not handled>";
    if (!*answer) return "error: " + answer->error();
    return (*answer)->dump();
}

fs::path own_folder() {
    std::wstring buffer(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return fs::path(buffer).parent_path();
}

// Every recorded start: the arguments of each.
std::vector<std::vector<std::string>> recorded_starts(const fs::path& record) {
    std::vector<std::vector<std::string>> starts(1);
    std::istringstream in(test::read_file(record));
    for (std::string line; std::getline(in, line);) {
        if (line == "end") {
            starts.emplace_back();
        } else if (line.starts_with("arg=")) {
            starts.back().push_back(line.substr(4));
        }
    }
    starts.pop_back();
    return starts;
}

// Every recorded start's command line after the program's name, as the program received it.
std::vector<std::string> recorded_lines(const fs::path& record) {
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(record));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("raw=")) lines.push_back(line.substr(4));
    }
    return lines;
}

fs::path recorder() {
    return own_folder() / "explorer.exe";
}

class WindowsCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        ::SetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", record().c_str());
        ASSERT_TRUE(fs::exists(own_folder() / "explorer.exe")) << "the recorder is beside us";
    }
    void TearDown() override { ::SetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", nullptr); }

    // A blank, a comma (which ends a path in Explorer's parser unless it is quoted),
    // URI-reserved characters and letters outside every ANSI code page.
    fs::path data_home() const {
        return temp_.path() / fs::u8path("data home #%, Jos\xC3\xA9 \xE3\x83\x87\xE3\x83\xBC");
    }
    fs::path root() const { return data_home() / "NorvantaAgent"; }
    fs::path runtime() const { return root() / "data" / "runtime"; }
    fs::path record() const { return temp_.path() / "record.txt"; }

    std::string run(std::string_view name, const nlohmann::json& args) {
        return outcome(dispatch_command(context_, name, args));
    }

    test::TempDir temp_;
    os::FixedPaths paths_{data_home(), temp_.path() / "resources"};
    agent::AgentProcess agent_;
    CommandContext context_{
        .paths = paths_, .agent = agent_, .fs = os::real_file_system(), .file_manager = recorder()};
};

TEST_F(WindowsCommands, StorageFoldersOpenInExplorerWithTheirFullPath) {
    struct Row {
        std::string kind;
        fs::path folder;
    };
    const std::vector<Row> rows = {
        {"logs", root() / "data" / "logs"},   {"updates", root() / "data" / "updates"},
        {"backups", root() / "app-backups"},  {"cache", runtime() / "cache"},
        {"pdfs", runtime() / "pdfs"},         {"svgs", runtime() / "svgs"},
        {"pictures", runtime() / "pictures"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        fs::remove(record());
        // Explorer's exit status 1 is no failure: it says nothing about the window.
        EXPECT_EQ(run("open_storage_folder", {{"kind", row.kind}}), "null");
        EXPECT_TRUE(fs::is_directory(row.folder));
        auto starts = recorded_starts(record());
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0], std::vector<std::string>{utf8(row.folder)});
        // Always in quotes: Explorer ends an unquoted path at its first comma.
        EXPECT_EQ(recorded_lines(record()),
                  std::vector<std::string>{"\"" + utf8(row.folder) + "\""});
    }
}

TEST_F(WindowsCommands, LogsFolderAndRefusedKinds) {
    EXPECT_EQ(run("open_logs_folder", nlohmann::json::object()), "null");
    auto starts = recorded_starts(record());
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], std::vector<std::string>{utf8(root() / "data" / "logs")});

    fs::remove(record());
    EXPECT_EQ(run("open_storage_folder", {{"kind", "Logs"}}), "error: Unsupported storage folder");
    EXPECT_FALSE(fs::exists(record())) << "nothing started";
}

TEST_F(WindowsCommands, RevealSelectsTheJobFile) {
    test::write_file(runtime() / "pdfs" / "a7-x.pdf", "%PDF");
    test::write_file(runtime() / "svgs" / "a7-x_1.svg", "<svg/>");
    EXPECT_EQ(run("reveal_job_file", {{"jobId", "a7-x"}, {"kind", "pdf"}}), "null");
    EXPECT_EQ(run("reveal_job_file", {{"jobId", "a7-x"}, {"kind", "svg"}}), "null");
    auto starts = recorded_starts(record());
    ASSERT_EQ(starts.size(), 2u);
    // One argument, "/select," joined to the path with no blank.
    EXPECT_EQ(starts[0],
              std::vector<std::string>{"/select," + utf8(runtime() / "pdfs" / "a7-x.pdf")});
    EXPECT_EQ(starts[1],
              std::vector<std::string>{"/select," + utf8(runtime() / "svgs" / "a7-x_1.svg")});
    // As Explorer's parser needs it: only the path in quotes, never the whole argument (with
    // "/select,..." quoted as a whole, the folder opens with nothing selected).
    EXPECT_EQ(
        recorded_lines(record()),
        (std::vector<std::string>{"/select,\"" + utf8(runtime() / "pdfs" / "a7-x.pdf") + "\"",
                                  "/select,\"" + utf8(runtime() / "svgs" / "a7-x_1.svg") + "\""}));

    fs::remove(record());
    EXPECT_EQ(run("reveal_job_file", {{"jobId", "missing"}, {"kind", "pdf"}}),
              "error: PDF file not found");
    EXPECT_EQ(run("reveal_job_file", {{"jobId", "a7.x"}, {"kind", "pdf"}}),
              "error: Invalid job ID");
    EXPECT_FALSE(fs::exists(record())) << "nothing started";
}

// The https handler of the test prefix is the recorder, registered as browsers register
// themselves: everything after --single-argument is the address.
class WindowsUrl : public WindowsCommands {
  protected:
    void SetUp() override {
        WindowsCommands::SetUp();
        const std::wstring command = L"\"" + recorder().native() + L"\" --single-argument %1";
        LSTATUS rc = ::RegSetKeyValueW(
            HKEY_LOCAL_MACHINE, L"Software\\Classes\\https\\shell\\open\\command", nullptr, REG_SZ,
            command.c_str(), static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
        ASSERT_EQ(rc, ERROR_SUCCESS) << "the test prefix takes the handler";
    }
};

// The address is substituted into the browser's command line: only URL syntax may reach it, so
// that a quote cannot end the address and add arguments of the page's choosing.
TEST_F(WindowsUrl, AddressReachesTheHandlerEncoded) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"https://example.test/pair?code=1&next=2", "https://example.test/pair?code=1&next=2"},
        {"https://example.test/a b/\"q\"/x|y^z<w>v?n=%20&m=caf\xC3\xA9",
         "https://example.test/a%20b/%22q%22/x%7Cy%5Ez%3Cw%3Ev?n=%20&m=caf%C3%A9"},
        {"https://example.test/& calc.exe", "https://example.test/&%20calc.exe"},
        {"https://x\" --flag \"x", "https://x%22%20--flag%20%22x"},
        {"https://example.test/100%", "https://example.test/100%25"},
    };
    for (const auto& [url, received] : rows) {
        SCOPED_TRACE(url);
        fs::remove(record());
        EXPECT_EQ(run("open_url", {{"url", url}}), "null");
        ASSERT_TRUE(test::eventually([&] { return recorded_starts(record()).size() == 1; }));
        EXPECT_EQ(recorded_starts(record())[0], std::vector<std::string>{received});
    }
    fs::remove(record());
    for (const std::string url :
         {"HTTPS://example.test/", "https://example.test/\r\n", "https://example.test/\x7F"}) {
        EXPECT_EQ(run("open_url", {{"url", url}}), "error: Unsupported URL") << url;
    }
    EXPECT_FALSE(fs::exists(record())) << "nothing started";
}

// The install root on this machine: the real known folder (a non-ASCII one in the run with a
// non-ASCII user folder).
TEST(WindowsInstallRoot, FoldersUnderTheKnownFolder) {
    test::TempDir temp;
    const fs::path record = temp.path() / "record.txt";
    ::SetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", record.c_str());
    agent::AgentProcess agent;
    CommandContext context{.paths = os::system_paths(),
                           .agent = agent,
                           .fs = os::real_file_system(),
                           .file_manager = recorder()};
    auto local = os::system_paths().local_data_dir();
    ASSERT_TRUE(local) << local.error();
    const fs::path logs = *local / "NorvantaAgent" / "data" / "logs";
    EXPECT_EQ(outcome(dispatch_command(context, "open_logs_folder", nlohmann::json::object())),
              "null");
    EXPECT_TRUE(fs::is_directory(logs)) << utf8(logs);
    auto starts = recorded_starts(record);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], std::vector<std::string>{utf8(logs)});
    ::SetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", nullptr);
    std::error_code ec;
    fs::remove_all(*local / "NorvantaAgent", ec);
}

// The support report into the real Downloads folder of this prefix: a zip that opens, with the
// versions in it and no planted secret, shown selected in the file manager.
TEST(WindowsSupportReport, WritesAReadableZip) {
    test::TempDir temp;
    const fs::path record = temp.path() / "record.txt";
    ::SetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", record.c_str());
    agent::AgentProcess agent;
    CommandContext context{
        .paths = os::system_paths(),
        .agent = agent,
        .fs = os::real_file_system(),
        .file_manager = recorder(),
        .report = {
            .shell_version = "2.4.15-win", .web_engine = "TestEngine", .update_settings = ""}};
    auto local = os::system_paths().local_data_dir();
    ASSERT_TRUE(local) << local.error();
    const fs::path logs = *local / "NorvantaAgent" / "data" / "logs";
    fs::create_directories(logs);
    test::write_file(logs / "norvanta-agent.log",
                     "INFO ready\nDEBUG Authorization: Bearer planted-win-secret\n");
    auto downloads = os::system_paths().downloads_dir();
    ASSERT_TRUE(downloads) << downloads.error();

    auto answer = dispatch_command(context, "save_support_report", nlohmann::json::object());
    ASSERT_TRUE(answer && *answer) << outcome(answer);
    const fs::path saved = fs::u8path((*answer)->get<std::string>());
    EXPECT_EQ(saved.parent_path(), *downloads);

    int code = 0;
    zip_t* archive = zip_open(utf8(saved).c_str(), ZIP_RDONLY, &code);
    ASSERT_NE(archive, nullptr) << code;
    std::string everything;
    std::string versions;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        ASSERT_EQ(zip_stat_index(archive, i, 0, &stat), 0);
        zip_file_t* file = zip_fopen_index(archive, i, 0);
        ASSERT_NE(file, nullptr);
        std::string text(stat.size, '\0');
        EXPECT_EQ(zip_fread(file, text.data(), stat.size), static_cast<zip_int64_t>(stat.size));
        zip_fclose(file);
        if (std::string(stat.name) == "versions.txt") versions = text;
        everything += text;
    }
    zip_close(archive);
    EXPECT_NE(versions.find("Shell: 2.4.15-win\n"), std::string::npos) << versions;
    EXPECT_NE(versions.find("Operating system: Windows "), std::string::npos) << versions;
    EXPECT_NE(everything.find("INFO ready\n"), std::string::npos);
    EXPECT_EQ(everything.find("planted-win-secret"), std::string::npos);

    auto starts = recorded_starts(record);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], std::vector<std::string>{"/select," + utf8(saved)});
    ::SetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", nullptr);
    std::error_code ec;
    fs::remove(saved, ec);
    fs::remove_all(*local / "NorvantaAgent", ec);
}

// The explorer.exe processes this one started, and those they started in turn, with their
// program files. (Wine runs its own explorer from the system folder whatever path started it.)
std::vector<std::pair<DWORD, std::wstring>> explorers_started() {
    std::vector<std::pair<DWORD, std::wstring>> found;
    std::vector<DWORD> parents = {::GetCurrentProcessId()};
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    std::vector<PROCESSENTRY32W> entries;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        entries.push_back(entry);
    }
    ::CloseHandle(snapshot);
    for (bool grew = true; grew;) {
        grew = false;
        for (const PROCESSENTRY32W& e : entries) {
            if (std::ranges::find(parents, e.th32ParentProcessID) == parents.end() ||
                std::ranges::find(parents, e.th32ProcessID) != parents.end() ||
                ::lstrcmpiW(e.szExeFile, L"explorer.exe") != 0) {
                continue;
            }
            parents.push_back(e.th32ProcessID);
            grew = true;
            std::wstring image(32768, L'\0');
            DWORD size = static_cast<DWORD>(image.size());
            HANDLE process =
                ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
            if (process != nullptr &&
                ::QueryFullProcessImageNameW(process, 0, image.data(), &size)) {
                image.resize(size);
            } else {
                image.clear();
            }
            if (process != nullptr) ::CloseHandle(process);
            found.emplace_back(e.th32ProcessID, image);
        }
    }
    return found;
}

bool starts_with_folder(const std::wstring& path, const fs::path& folder) {
    const std::wstring prefix = folder.native() + L"\\";
    return path.size() > prefix.size() &&
           ::CompareStringOrdinal(path.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                                  static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

// Explorer is started by its full path in the Windows folder. An explorer.exe in the current
// folder or beside the program, where the search for a bare "explorer" looks first, never runs.
TEST(WindowsExplorer, StartedFromTheWindowsFolderNeverFromTheSearchPath) {
    wchar_t windows[MAX_PATH] = {};
    const UINT n = ::GetWindowsDirectoryW(windows, MAX_PATH);
    ASSERT_GT(n, 0u);
    const fs::path explorer = fs::path(windows) / "explorer.exe";
    EXPECT_EQ(os::system_file_manager(), explorer);

    test::TempDir temp;
    const fs::path record = temp.path() / "record.txt";
    const fs::path work = temp.path() / "work";
    fs::create_directories(work);
    fs::copy_file(recorder(), work / "explorer.exe");
    ASSERT_TRUE(fs::exists(recorder())) << "a marker is beside the program too";
    ::SetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", record.c_str());
    const fs::path before = fs::current_path();
    fs::current_path(work);

    // Wine's explorer.exe opens a browser window and runs until it is closed: it is ended here
    // once it shows up, which also proves which program ran.
    std::atomic<bool> done{false};
    Result<int> status = std::unexpected(std::string("not run"));
    std::thread opener([&] {
        status = os::open_folder_and_wait(temp.path());
        done = true;
    });
    bool system_explorer_ran = false;
    for (int i = 0; i < 400 && !done; ++i) {
        for (const auto& [pid, image] : explorers_started()) {
            EXPECT_TRUE(starts_with_folder(image, fs::path(windows))) << utf8(fs::path(image));
            system_explorer_ran = true;
            if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
                ::TerminateProcess(process, 0);
                ::CloseHandle(process);
            }
        }
        ::Sleep(50);
    }
    opener.join();
    fs::current_path(before);
    ::SetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", nullptr);

    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(fs::exists(record)) << "a marker ran: " << test::read_file(record);
    // Wine's explorer may also hand the folder on and end by itself before it is seen.
    if (!system_explorer_ran) std::cout << "(the system's explorer ended by itself)\n";
}

}  // namespace
}  // namespace norvanta::commands
