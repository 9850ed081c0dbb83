// The desktop commands on Windows (under Wine in `make test`). Explorer and the https handler
// are stood in for by a recorder: explorer.exe beside this test program, which CreateProcessW
// finds before the system's, and the https handler registered in the test prefix. The recorder
// exits with status 1 as the real explorer does.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/process.h"
#include "commands/commands.h"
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

class WindowsCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        ::SetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", record().c_str());
        ASSERT_TRUE(fs::exists(own_folder() / "explorer.exe")) << "the recorder is beside us";
    }
    void TearDown() override { ::SetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", nullptr); }

    // A blank, URI-reserved characters and letters outside every ANSI code page.
    fs::path data_home() const {
        return temp_.path() / fs::u8path("data home #% Jos\xC3\xA9 \xE3\x83\x87\xE3\x83\xBC");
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
    CommandContext context_{paths_, agent_, os::real_file_system()};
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
    // One argument, "/select," joined to the path with no blank and no quotes of ours.
    EXPECT_EQ(starts[0],
              std::vector<std::string>{"/select," + utf8(runtime() / "pdfs" / "a7-x.pdf")});
    EXPECT_EQ(starts[1],
              std::vector<std::string>{"/select," + utf8(runtime() / "svgs" / "a7-x_1.svg")});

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
        const std::wstring command =
            L"\"" + (own_folder() / "explorer.exe").native() + L"\" --single-argument %1";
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
    CommandContext context{os::system_paths(), agent, os::real_file_system()};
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

}  // namespace
}  // namespace norvanta::commands
