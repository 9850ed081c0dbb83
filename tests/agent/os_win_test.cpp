// The Windows OS layer against the real system (Wine in `make test`): wide-character paths with
// non-ASCII names, process start with an environment block and a working folder, termination,
// sockets with their timeouts, and the system's error texts.
#include <gtest/gtest.h>
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/process.h"
#include "fake_bundle.h"
#include "os/desktop.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/private_file.h"
#include "os/process.h"
#include "os/socket_owner.h"
#include "os/tcp.h"
#include "os/thread.h"
#include "support/loopback_server.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace norvanta::os {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Names with letters outside every ANSI code page at once, so that any narrow call would lose
// them.
const fs::path ACCENTED = fs::u8path("Jos\xC3\xA9 \xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF");
const std::string ACCENTED_VALUE = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xA8";

std::string utf8(const fs::path& p) {
    auto text = p.u8string();
    return std::string(text.begin(), text.end());
}

void set_variable(const char* name, const std::string& value) {
    ::SetEnvironmentVariableW(fs::u8path(name).c_str(), fs::u8path(value).c_str());
}
void clear_variable(const char* name) {
    ::SetEnvironmentVariableW(fs::u8path(name).c_str(), nullptr);
}

// The system's own message table, in its words: Windows says "The system cannot find the file
// specified." where Wine says "File not found.", so the message is compared with what
// FormatMessageW gives here.
TEST(WindowsErrorText, SystemMessageWithItsCode) {
    wchar_t message[512] = {};
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               ERROR_FILE_NOT_FOUND, 0, message, 512, nullptr);
    ASSERT_GT(n, 0u);
    std::wstring expected(message, n);
    while (!expected.empty() && (expected.back() == L'\n' || expected.back() == L'\r')) {
        expected.pop_back();
    }
    const std::string text = system_error_text(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(text, utf8(fs::path(expected)) + " (os error 2)");
    EXPECT_FALSE(expected.empty());
    const std::string refused = system_error_text(WSAECONNREFUSED);
    EXPECT_TRUE(refused.ends_with(" (os error 10061)")) << refused;
    EXPECT_EQ(refused.find('\n'), std::string::npos) << "no line break from the message table";
}

class WindowsFiles : public ::testing::Test {
  protected:
    TempDir dir;
    FileSystem& real = real_file_system();
    fs::path root = dir / "" / ACCENTED;
};

TEST_F(WindowsFiles, NonAsciiFoldersAndFilesRoundTrip) {
    const fs::path nested = root / "data" / "a b";
    ASSERT_TRUE(real.create_directories(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_TRUE(real.create_directories(nested)) << "an existing folder is fine";

    test::write_file(root / "source.bin", "new contents");
    test::write_file(nested / "target.bin", "old");
    ASSERT_TRUE(real.copy_file_replace(root / "source.bin", nested / "target.bin"));
    EXPECT_EQ(test::read_file(nested / "target.bin"), "new contents");
    EXPECT_TRUE(real.is_regular_file(nested / "target.bin"));
    EXPECT_FALSE(real.is_regular_file(nested));
    EXPECT_TRUE(real.exists(nested));

    auto read = real.read_file(nested / "target.bin", 1024);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "new contents");
    EXPECT_FALSE(real.read_file(nested / "target.bin", 4)) << "larger than the cap";

    for (const auto& entry : fs::directory_iterator(nested)) {
        EXPECT_EQ(entry.path().filename(), "target.bin") << "no temporary copy is left behind";
    }
}

TEST_F(WindowsFiles, RenameAndRecursiveDeleteOfReadOnlyFiles) {
    test::write_file(root / "current" / "deep" / "file.txt", "x");
    ::SetFileAttributesW((root / "current" / "deep" / "file.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(real.rename(root / "current", root / "previous"));
    EXPECT_FALSE(real.exists(root / "current"));
    EXPECT_EQ(test::read_file(root / "previous" / "deep" / "file.txt"), "x");

    ASSERT_TRUE(real.remove_all(root / "previous"));
    EXPECT_FALSE(fs::exists(root / "previous"));
    EXPECT_TRUE(real.remove_all(root / "previous")) << "nothing there is nothing to delete";
}

TEST_F(WindowsFiles, FailuresCarryTheSystemText) {
    ASSERT_TRUE(real.create_directories(root));
    auto missing = real.copy_file_replace(root / "missing", root / "out");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), system_error_text(ERROR_FILE_NOT_FOUND));
    auto no_folder = real.copy_file_replace(root / "none" / "missing", root / "out");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), system_error_text(ERROR_PATH_NOT_FOUND));

    test::write_file(root / "plain", "file");
    auto over_file = real.create_directories(root / "plain");
    ASSERT_FALSE(over_file);
    EXPECT_EQ(over_file.error(), system_error_text(ERROR_ALREADY_EXISTS));

    auto renamed = real.rename(root / "absent", root / "elsewhere");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), system_error_text(ERROR_FILE_NOT_FOUND));
}

// The fake agent, copied into a folder with a blank and non-ASCII letters, records what it sees.
class WindowsProcess : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path bundle = dir / "" / ACCENTED / "bundle dir";
    fs::path record = dir / "record.txt";

    void make(const std::string& mode) {
        test::FakeAgent fake;
        fake.mode = mode;
        fake.record = record;
        test::make_fake_bundle(bundle, "1.0.0", fake, false);
    }
    LaunchOptions options() const {
        LaunchOptions o;
        o.program = bundle / "norvanta-agent.exe";
        o.working_dir = bundle;
        return o;
    }
    std::vector<std::string> recorded_args() const {
        std::vector<std::string> args;
        std::istringstream in(test::read_file(record));
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("arg=")) args.push_back(line.substr(4));
        }
        return args;
    }
};

TEST_F(WindowsProcess, EnvironmentBlockWorkingFolderAndExitCode) {
    make("exit");
    set_variable("NORVANTA_TEST_INHERITED", ACCENTED_VALUE);
    // Windows names compare without regard to case: removing the upper-case name removes this.
    set_variable("norvanta_test_removed", "should vanish");
    set_variable("NORVANTA_TEST_REPLACED", "old");
    LaunchOptions o = options();
    o.set_env = {{"NORVANTA_TEST_REPLACED", "new " + ACCENTED_VALUE}, {"NORVANTA_TEST_ADDED", "1"}};
    o.unset_env = {"NORVANTA_TEST_REMOVED"};
    auto code = run_and_wait(o);
    clear_variable("NORVANTA_TEST_INHERITED");
    clear_variable("norvanta_test_removed");
    clear_variable("NORVANTA_TEST_REPLACED");
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 3);

    auto seen = test::read_record(record);
    ASSERT_TRUE(seen);
    EXPECT_EQ(fs::u8path(seen->cwd), bundle);
    EXPECT_EQ(seen->env["NORVANTA_TEST_INHERITED"], ACCENTED_VALUE);
    EXPECT_EQ(seen->env["NORVANTA_TEST_REPLACED"], "new " + ACCENTED_VALUE);
    EXPECT_EQ(seen->env["NORVANTA_TEST_ADDED"], "1");
    EXPECT_FALSE(seen->env.contains("NORVANTA_TEST_REMOVED"));
    EXPECT_FALSE(seen->env.contains("norvanta_test_removed"));
    EXPECT_TRUE(seen->env.contains("SystemRoot") || seen->env.contains("SYSTEMROOT"))
        << "the rest of the environment is inherited";
}

TEST_F(WindowsProcess, ArgumentsArriveLiterally) {
    make("exit");
    const std::vector<std::string> args = {"plain",
                                           "with blank",
                                           "",
                                           "quote \" inside",
                                           "trailing backslash\\",
                                           "C:\\a b\\\\",
                                           "& | ^ < > %PATH%",
                                           ACCENTED_VALUE};
    LaunchOptions o = options();
    o.args = args;
    auto code = run_and_wait(o);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(recorded_args(), args);
}

TEST_F(WindowsProcess, TerminateWaitAndRelease) {
    make("never");
    auto process = launch(options());
    ASSERT_TRUE(process) << process.error();
    const int pid = process->pid();
    ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }));
    auto running = process->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());

    ASSERT_TRUE(process->kill());
    auto code = process->wait();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 1) << "TerminateProcess with exit code 1";
    // Windows refuses a second termination of an ended process.
    auto again = process->kill();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), system_error_text(ERROR_ACCESS_DENIED));

    process->release();
    EXPECT_FALSE(process->valid());
    EXPECT_TRUE(test::wait_until_gone(pid)) << "nothing is left once the handle is closed";
}

TEST_F(WindowsProcess, ReleasedProcessKeepsRunning) {
    make("never");
    auto process = launch(options());
    ASSERT_TRUE(process) << process.error();
    const int pid = process->pid();
    process->release();
    EXPECT_TRUE(test::process_alive(pid));
    HANDLE handle = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    ASSERT_NE(handle, nullptr);
    ::TerminateProcess(handle, 9);
    ::WaitForSingleObject(handle, INFINITE);
    ::CloseHandle(handle);
}

TEST_F(WindowsProcess, MissingProgramFailsWithTheSystemText) {
    LaunchOptions o;
    o.program = dir / "absent.exe";
    auto process = launch(o);
    ASSERT_FALSE(process);
    EXPECT_EQ(process.error(), system_error_text(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsProgramSearch, FindsSystemProgramsAndReportsTheirStatus) {
    auto code = run_program_and_wait("cmd", {"/c", "exit 7"});
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 7);
    auto missing = run_program_and_wait("norvanta-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), system_error_text(ERROR_FILE_NOT_FOUND));
}

// A library in the current folder loads until the search is restricted, and never after: the
// shell's first step, so that a DLL planted in a shortcut's working folder is never loaded.
TEST(WindowsLibrarySearch, CurrentFolderIsNoLongerSearched) {
    TempDir temp;
    const fs::path probe = fs::u8path(NORVANTA_PROBE_DLL);
    ASSERT_NE(probe.parent_path(), current_executable()->parent_path());
    fs::copy_file(probe, temp.path() / probe.filename());
    const fs::path before = fs::current_path();
    fs::current_path(temp.path());

    HMODULE found = ::LoadLibraryW(probe.filename().c_str());
    EXPECT_NE(found, nullptr) << "the usual search takes the current folder";
    if (found != nullptr) ::FreeLibrary(found);

    restrict_library_search();
    HMODULE planted = ::LoadLibraryW(probe.filename().c_str());
    const DWORD error = ::GetLastError();
    EXPECT_EQ(planted, nullptr) << "loaded from the current folder";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    if (planted != nullptr) ::FreeLibrary(planted);
    // System libraries still load.
    HMODULE system = ::LoadLibraryW(L"version.dll");
    EXPECT_NE(system, nullptr);
    if (system != nullptr) ::FreeLibrary(system);
    fs::current_path(before);
}

TEST(WindowsTcp, RefusedConnectionAndReceiveTimeout) {
    std::uint16_t closed_port;
    {
        test::LoopbackServer probe({});
        closed_port = probe.port();
    }
    auto refused = tcp_connect("127.0.0.1", closed_port, std::chrono::milliseconds(300));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), system_error_text(WSAECONNREFUSED));

    test::LoopbackServer silent({.silent = true});
    auto connection = tcp_connect("127.0.0.1", silent.port(), std::chrono::milliseconds(300));
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->set_receive_timeout(std::chrono::milliseconds(200)));
    std::array<std::byte, 16> buffer{};
    auto received = connection->receive(buffer);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), system_error_text(WSAETIMEDOUT));

    EXPECT_FALSE(tcp_connect("not an address", 1, std::chrono::milliseconds(300)));
}

TEST(WindowsTcp, ExchangeUntilThePeerCloses) {
    test::LoopbackServer server({.answer = "hello"});
    auto connection = tcp_connect("127.0.0.1", server.port(), std::chrono::milliseconds(300));
    ASSERT_TRUE(connection) << connection.error();
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(connection->send_all(std::as_bytes(std::span(request))));
    std::string answer;
    std::array<std::byte, 2> buffer{};
    while (true) {
        auto n = connection->receive(buffer);
        ASSERT_TRUE(n) << n.error();
        if (*n == 0) break;
        answer.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(answer, "hello");
    EXPECT_EQ(server.requests().at(0), request);
}

TEST(WindowsPaths, LocalDataIsTheKnownFolder) {
    auto local = system_paths().local_data_dir();
    ASSERT_TRUE(local) << local.error();
    // The environment names the same folder for this user; with a non-ASCII user name this is
    // where a narrow path would have lost letters.
    std::wstring expected(32768, L'\0');
    DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", expected.data(),
                                        static_cast<DWORD>(expected.size()));
    ASSERT_GT(n, 0u);
    expected.resize(n);
    EXPECT_EQ(*local, fs::path(expected));
    EXPECT_TRUE(fs::is_directory(*local)) << utf8(*local);

    auto resources = system_paths().resource_dir();
    ASSERT_TRUE(resources) << resources.error();
    EXPECT_TRUE(fs::exists(*resources / "norvanta_agent_tests.exe")) << utf8(*resources);
}

// A receive with its own limit ends at that limit even when the socket's timeout is far longer,
// and still reads what the peer sends.
TEST(WindowsTcp, ReceiveWithItsOwnLimit) {
    test::LoopbackServer silent({.silent = true});
    auto quiet = tcp_connect("127.0.0.1", silent.port(), std::chrono::milliseconds(300));
    ASSERT_TRUE(quiet) << quiet.error();
    ASSERT_TRUE(quiet->set_receive_timeout(std::chrono::minutes(10)));
    std::array<std::byte, 16> buffer{};
    auto nothing = quiet->receive(buffer, std::chrono::milliseconds(200));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), system_error_text(WSAETIMEDOUT));

    test::LoopbackServer server({.answer = "hello"});
    auto connection = tcp_connect("127.0.0.1", server.port(), std::chrono::milliseconds(300));
    ASSERT_TRUE(connection) << connection.error();
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(connection->send_all(std::as_bytes(std::span(request))));
    std::string answer;
    while (true) {
        auto n = connection->receive(buffer, std::chrono::seconds(20));
        ASSERT_TRUE(n) << n.error();
        if (*n == 0) break;
        answer.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(answer, "hello");
}

TEST(WindowsPaths, CurrentExecutableIsThisProgram) {
    auto exe = current_executable();
    ASSERT_TRUE(exe) << exe.error();
    EXPECT_TRUE(exe->is_absolute()) << utf8(*exe);
    EXPECT_EQ(exe->filename(), "norvanta_agent_tests.exe");
    EXPECT_TRUE(fs::is_regular_file(*exe)) << utf8(*exe);
    EXPECT_EQ(current_process_id(), static_cast<int>(::GetCurrentProcessId()));
}

// The task runs on a thread of its own whose stack holds far more than a Windows thread's
// default megabyte, and the call returns once the task is done.
TEST(WindowsThread, TaskRunsOnAStackOfTheGivenSize) {
    const DWORD caller = ::GetCurrentThreadId();
    DWORD runner = caller;
    bool done = false;
    auto status = run_on_thread_with_stack(16u << 20, [&] {
        runner = ::GetCurrentThreadId();
        // Eight megabytes of stack, touched from end to end.
        volatile char block[8u << 20];
        std::memset(const_cast<char*>(block), 1, sizeof block);
        done = block[0] + block[sizeof block - 1] == 2;
    });
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(done);
    EXPECT_NE(runner, caller);
}

// The list of a private folder: protected from what the folder above allows, with one entry
// that gives this user, and nobody else, access.
void expect_user_only(const fs::path& dir) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string user(size, '\0');
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
    ::CloseHandle(token);
    EXPECT_TRUE(
        ::EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
    ::LocalFree(descriptor);
}

TEST(WindowsPrivateFile, WrittenIntoAFolderOnlyTheUserMayEnter) {
    TempDir dir;
    const fs::path base = dir.path() / ACCENTED;
    fs::create_directories(base);
    const std::string bytes = "MZ" + std::string(70000, 'x');
    auto file = write_private_file(bytes, utf8(ACCENTED) + "-setup.exe", base);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->filename(), fs::path(ACCENTED.native() + L"-setup.exe"));
    EXPECT_EQ(file->parent_path().parent_path(), base);
    EXPECT_EQ(test::read_file(*file), bytes);

    // A second file gets a folder of its own.
    auto other = write_private_file("y", "setup.exe", base);
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(other->parent_path(), file->parent_path());

    // Only the file name of what is asked for counts: no way out of the new folder.
    auto named = write_private_file("z", "..\\..\\escape.exe", base);
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->filename(), "escape.exe");
    EXPECT_EQ(named->parent_path().parent_path(), base);
}

// Wine keeps no access list on a folder: it reads back one made from the Unix mode bits, with
// two entries and no protection, whatever the folder was made with. The check stays as Windows
// answers it and runs where the list is kept.
TEST(WindowsPrivateFile, FolderListNamesOnlyTheUser) {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr) {
        GTEST_SKIP() << "Wine keeps no access list on folders";
    }
    TempDir dir;
    auto file = write_private_file("x", "setup.exe", dir.path());
    ASSERT_TRUE(file) << file.error();
    expect_user_only(file->parent_path());
}

TEST(WindowsPrivateFile, MissingBaseFailsAndLeavesNothing) {
    TempDir dir;
    auto file = write_private_file("x", "setup.exe", dir / "absent");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "failed to create temporary directory");
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

// The agent's environment with a Windows install root: backslashes joined, nothing quoted.
TEST(WindowsAgentEnvironment, Table) {
    const std::string root = "C:\\Users\\Jos\xC3\xA9\\AppData\\Local\\NorvantaAgent";
    auto env = agent::agent_environment(fs::u8path(root));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"NORVANTA_DESKTOP_MANAGED_UPDATES", "1"},
        {"NORVANTA_INSTALL_ROOT", root},
        {"NORVANTA_DATA_DIR", root + "\\data"},
        {"NORVANTA_RUNTIME_DIR", root + "\\data\\runtime"},
        {"NORVANTA_FRONTEND_PORT", "49210"},
    };
    EXPECT_EQ(env.set, expected);
}

#ifndef NORVANTA_TEST_PORT_OWNER_FROM_ENV
#define NORVANTA_TEST_PORT_OWNER_FROM_ENV 0
#endif

// The owner check of one of our connections against the system's own table: the row of that
// very connection, read while it is open. Wine's table names no owning processes, so there the
// owner comes from NORVANTA_TEST_PORT_OWNER (test builds only), while finding the row is real.
TEST(WindowsConnectionOwner, TheServerEndOfOurConnection) {
    test::LoopbackServer server({.answer = "x"});
    WSADATA data{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = ::htons(server.port());
    to.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    sockaddr_in local{};
    int size = sizeof local;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&local), &size), 0);
    const std::uint16_t client = ::ntohs(local.sin_port);
    const std::uint16_t port = server.port();
    const std::string server_end = "127.0.0.1:" + std::to_string(port);

    // The setting the test run gave this process, put back at the end.
    wchar_t given[MAX_PATH] = {};
    const DWORD given_size =
        ::GetEnvironmentVariableW(L"NORVANTA_TEST_PORT_OWNER", given, MAX_PATH);
    const auto restore = [&] {
        ::SetEnvironmentVariableW(L"NORVANTA_TEST_PORT_OWNER",
                                  given_size > 0 && given_size < MAX_PATH ? given : nullptr);
    };

    // Without a told owner: the real answer, which is ours on Windows; Wine's table cannot say.
    ::SetEnvironmentVariableW(L"NORVANTA_TEST_PORT_OWNER", nullptr);
    const auto real = verify_loopback_server_owner(port, client);
    if (!real) {
        EXPECT_EQ(real.error(), "the owner of " + server_end + " (process 0) cannot be read");
    }

    if (NORVANTA_TEST_PORT_OWNER_FROM_ENV) {
        const fs::path told = fs::temp_directory_path() / "norvanta-port-owner.txt";
        struct Row {
            const char* name;
            std::wstring owner;
            std::uint16_t client;
            std::optional<std::string> error;  // nothing: passes
            std::string file;                  // written for "@file"
        };
        const std::string no_row = "the connection from 127.0.0.1:" + std::to_string(client + 1) +
                                   " to " + server_end + " is not in the TCP connection table";
        const std::string other = server_end + " is held by a program of another user";
        const std::vector<Row> rows = {
            {"self", L"self", client, std::nullopt, ""},
            {"other", L"other", client, other, ""},
            {"self, but no such connection", L"self", static_cast<std::uint16_t>(client + 1),
             no_row, ""},
            {"a file saying self", L"@" + told.wstring(), client, std::nullopt, "self\r\n"},
            {"a file saying other", L"@" + told.wstring(), client, other, "other\n"},
        };
        for (const auto& row : rows) {
            if (!row.file.empty()) test::write_file(told, row.file);
            ::SetEnvironmentVariableW(L"NORVANTA_TEST_PORT_OWNER", row.owner.c_str());
            const auto decided = verify_loopback_server_owner(port, row.client);
            if (row.error) {
                ASSERT_FALSE(decided) << row.name;
                EXPECT_EQ(decided.error(), *row.error) << row.name;
            } else {
                EXPECT_TRUE(decided) << row.name << ": " << decided.error();
            }
        }
        std::error_code ec;
        fs::remove(told, ec);
    }
    restore();
    ::closesocket(s);
    ::WSACleanup();
}

}  // namespace
}  // namespace norvanta::os
