// Storage folders and job files: what each command checks, creates and starts.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "command_fixture.h"

namespace norvanta::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FoldersTest : public CommandFixture {};

struct StorageRow {
    const char* name;
    std::string kind;
    std::string expected;
    std::string folder;  // relative to the local data folder; empty: nothing created or opened
};

TEST_F(FoldersTest, StorageKinds) {
    const std::vector<StorageRow> rows = {
        {"logs", "logs", "null", "NorvantaAgent/data/logs"},
        {"updates", "updates", "null", "NorvantaAgent/data/updates"},
        {"backups beside data", "backups", "null", "NorvantaAgent/app-backups"},
        {"cache", "cache", "null", "NorvantaAgent/data/runtime/cache"},
        {"pdfs", "pdfs", "null", "NorvantaAgent/data/runtime/pdfs"},
        {"svgs", "svgs", "null", "NorvantaAgent/data/runtime/svgs"},
        {"pictures", "pictures", "null", "NorvantaAgent/data/runtime/pictures"},
        {"capital L", "Logs", "error: Unsupported storage folder", ""},
        {"capital backups", "Backups", "error: Unsupported storage folder", ""},
        {"folder name of backups", "app-backups", "error: Unsupported storage folder", ""},
        {"empty", "", "error: Unsupported storage folder", ""},
        {"parent escape", "../x", "error: Unsupported storage folder", ""},
        {"trailing space", "logs ", "error: Unsupported storage folder", ""},
        {"runtime itself", "runtime", "error: Unsupported storage folder", ""},
    };
    for (const StorageRow& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(data_home());
        const std::size_t calls_before = opener_.calls().size();

        EXPECT_EQ(run("open_storage_folder", json{{"kind", row.kind}}), row.expected);

        Invocations calls = opener_.calls();
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(calls_before));
        if (row.folder.empty()) {
            EXPECT_EQ(tree(data_home()), std::set<std::string>{});
            EXPECT_TRUE(calls.empty());
        } else {
            EXPECT_EQ(tree(data_home()), with_parents(row.folder));
            EXPECT_EQ(calls, Invocations{{(data_home() / row.folder).string()}});
        }
    }
}

TEST_F(FoldersTest, LogsFolderOnAFreshMachineIgnoresAnyKindArgument) {
    EXPECT_EQ(run("open_logs_folder", json{{"kind", "pdfs"}}), "null");
    EXPECT_EQ(tree(data_home()), with_parents("NorvantaAgent/data/logs"));
    EXPECT_EQ(opener_.calls(), Invocations{{(root() / "data" / "logs").string()}});
}

TEST_F(FoldersTest, ExistingFolderIsOpenedAgain) {
    EXPECT_EQ(run("open_storage_folder", json{{"kind", "cache"}}), "null");
    write_file(runtime() / "cache" / "kept.bin", "x");
    EXPECT_EQ(run("open_storage_folder", json{{"kind", "cache"}}), "null");
    EXPECT_TRUE(fs::exists(runtime() / "cache" / "kept.bin"));
    EXPECT_EQ(opener_.calls().size(), 2u);
}

TEST_F(FoldersTest, UnknownPathWinsOverEverythingButTheJobId) {
    os::FixedPaths nowhere{"", ""};
    commands::CommandContext context{nowhere, agent_, os::real_file_system()};
    struct Row {
        const char* name;
        std::string command;
        json args;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"storage kind", "open_storage_folder", {{"kind", "logs"}}, "error: unknown path"},
        {"root before kind", "open_storage_folder", {{"kind", "Logs"}}, "error: unknown path"},
        {"logs", "open_logs_folder", json::object(), "error: unknown path"},
        {"reveal", "reveal_job_file", {{"jobId", "a7"}, {"kind", "pdf"}}, "error: unknown path"},
        {"reveal root before kind",
         "reveal_job_file",
         {{"jobId", "a7"}, {"kind", "png"}},
         "error: unknown path"},
        {"job id first",
         "reveal_job_file",
         {{"jobId", "a.7"}, {"kind", "pdf"}},
         "error: Invalid job ID"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(commands::dispatch_command(context, row.command, row.args)),
                  row.expected);
    }
    EXPECT_TRUE(opener_.calls().empty());
}

TEST_F(FoldersTest, JobIds) {
    struct Row {
        const char* name;
        std::string job_id;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"letters digits hyphen underscore", "a7-x_9", "null"},
        {"capitals", "JOB-42", "null"},
        {"dot", ".", "error: Invalid job ID"},
        {"two dots", "..", "error: Invalid job ID"},
        {"inner dot", "a.b", "error: Invalid job ID"},
        {"backslash", "a\\b", "error: Invalid job ID"},
        {"slash", "a/b", "error: Invalid job ID"},
        {"parent path", "../a7-x_9", "error: Invalid job ID"},
        {"empty", "", "error: Invalid job ID"},
        {"accented e", "caf\u00e9", "error: Invalid job ID"},
        {"space", " ", "error: Invalid job ID"},
        {"colon", "c:a", "error: Invalid job ID"},
        {"NUL", std::string("a\0b", 3), "error: Invalid job ID"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(data_home());
        const bool valid = row.expected == "null";
        if (valid) write_file(runtime() / "pdfs" / (row.job_id + ".pdf"), "%PDF");
        const std::set<std::string> before = tree(data_home());
        const std::size_t calls_before = opener_.calls().size();

        EXPECT_EQ(run("reveal_job_file", json{{"jobId", row.job_id}, {"kind", "pdf"}}),
                  row.expected);

        EXPECT_EQ(tree(data_home()), before);
        // Without a file manager service on the bus the file's folder is opened instead.
        EXPECT_EQ(opener_.calls().size(), calls_before + (valid ? 1 : 0));
    }
}

TEST_F(FoldersTest, JobFileKinds) {
    write_file(runtime() / "pdfs" / "a7-x.pdf", "%PDF");
    write_file(runtime() / "svgs" / "a7-x_1.svg", "<svg/>");
    struct Row {
        const char* name;
        std::string kind;
        std::string expected;
        std::string opened;  // folder below the runtime directory
    };
    const std::vector<Row> rows = {
        {"pdf", "pdf", "null", "pdfs"},
        {"svg", "svg", "null", "svgs"},
        {"capitals", "PDF", "error: Unsupported job file", ""},
        {"other format", "png", "error: Unsupported job file", ""},
        {"plural", "pdfs", "error: Unsupported job file", ""},
        {"empty", "", "error: Unsupported job file", ""},
        {"trailing space", "svg ", "error: Unsupported job file", ""},
    };
    const std::set<std::string> before = tree(data_home());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t calls_before = opener_.calls().size();
        EXPECT_EQ(run("reveal_job_file", json{{"jobId", "a7-x"}, {"kind", row.kind}}),
                  row.expected);
        Invocations calls = opener_.calls();
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(calls_before));
        if (row.opened.empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            EXPECT_EQ(calls, Invocations{{(runtime() / row.opened).string()}});
        }
    }
    EXPECT_EQ(tree(data_home()), before);
}

TEST_F(FoldersTest, MissingJobFiles) {
    struct Row {
        const char* name;
        std::string kind;
        std::function<void()> prepare;
        std::string expected;
    };
    const fs::path pdf = runtime() / "pdfs" / "a7-x.pdf";
    const fs::path svg = runtime() / "svgs" / "a7-x_1.svg";
    const std::vector<Row> rows = {
        {"fresh machine, pdf", "pdf", [] {}, "error: PDF file not found"},
        {"fresh machine, svg", "svg", [] {}, "error: SVG file not found"},
        {"svg without the page suffix", "svg",
         [&] { write_file(runtime() / "svgs" / "a7-x.svg", "<svg/>"); },
         "error: SVG file not found"},
        {"svg of another page", "svg",
         [&] { write_file(runtime() / "svgs" / "a7-x_2.svg", "<svg/>"); },
         "error: SVG file not found"},
        {"pdf of the svg", "pdf", [&] { write_file(svg, "<svg/>"); }, "error: PDF file not found"},
        {"directory named like the pdf", "pdf", [&] { fs::create_directories(pdf); },
         "error: PDF file not found"},
        {"dangling link", "pdf",
         [&] {
             fs::create_directories(pdf.parent_path());
             fs::create_symlink(runtime() / "gone.pdf", pdf);
         },
         "error: PDF file not found"},
        {"link to a file counts", "pdf",
         [&] {
             write_file(runtime() / "elsewhere.pdf", "%PDF");
             fs::create_directories(pdf.parent_path());
             fs::create_symlink(runtime() / "elsewhere.pdf", pdf);
         },
         "null"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(data_home());
        row.prepare();
        const std::set<std::string> before = tree(data_home());
        const std::size_t calls_before = opener_.calls().size();

        EXPECT_EQ(run("reveal_job_file", json{{"jobId", "a7-x"}, {"kind", row.kind}}),
                  row.expected);

        EXPECT_EQ(tree(data_home()), before) << "a reveal creates no folder";
        EXPECT_EQ(opener_.calls().size(), calls_before + (row.expected == "null" ? 1 : 0));
    }
}

// "Open PDF" opens the very file that a reveal shows, through the desktop's opener, with the
// same checks.
TEST_F(FoldersTest, OpenJobFileOpensTheFileItself) {
    write_file(runtime() / "pdfs" / "a7-x.pdf", "%PDF");
    write_file(runtime() / "svgs" / "a7-x_1.svg", "<svg/>");
    struct Row {
        const char* name;
        std::string job_id;
        std::string kind;
        std::string expected;
        std::string opened;  // file below the runtime directory
    };
    const std::vector<Row> rows = {
        {"pdf", "a7-x", "pdf", "null", "pdfs/a7-x.pdf"},
        {"svg", "a7-x", "svg", "null", "svgs/a7-x_1.svg"},
        {"missing pdf", "b8", "pdf", "error: PDF file not found", ""},
        {"bad id", "../a7-x", "pdf", "error: Invalid job ID", ""},
        {"encoded line break", "a%0D%0A", "pdf", "error: Invalid job ID", ""},
        {"other kind", "a7-x", "PDF", "error: Unsupported job file", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t calls_before = opener_.calls().size();
        EXPECT_EQ(run("open_job_file", json{{"jobId", row.job_id}, {"kind", row.kind}}),
                  row.expected);
        Invocations calls = opener_.calls();
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(calls_before));
        if (row.opened.empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            EXPECT_EQ(calls, Invocations{{(runtime() / row.opened).string()}});
        }
    }
    opener_.set_exit_status(1);
    EXPECT_EQ(run("open_job_file", json{{"jobId", "a7-x"}, {"kind", "pdf"}}),
              "error: Open file command failed");
    opener_.set_exit_status(0);
}

TEST_F(FoldersTest, OpenerFailures) {
    write_file(runtime() / "pdfs" / "a7-x.pdf", "%PDF");
    opener_.set_exit_status(1);
    EXPECT_EQ(run("open_storage_folder", json{{"kind", "pictures"}}),
              "error: Open folder command failed");
    EXPECT_TRUE(fs::is_directory(runtime() / "pictures")) << "the folder stays created";
    EXPECT_EQ(run("open_logs_folder", json::object()), "error: Open folder command failed");
    EXPECT_EQ(run("reveal_job_file", json{{"jobId", "a7-x"}, {"kind", "pdf"}}),
              "error: Reveal file command failed");
    EXPECT_EQ(opener_.calls().size(), 3u);

    opener_.set_exit_status(0);
    opener_.hide_from_path();
    EXPECT_EQ(run("open_storage_folder", json{{"kind", "updates"}}),
              "error: No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_directory(root() / "data" / "updates")) << "the folder stays created";
    EXPECT_EQ(run("reveal_job_file", json{{"jobId", "a7-x"}, {"kind", "pdf"}}),
              "error: No such file or directory (os error 2)");
    opener_.restore_path();
    EXPECT_EQ(opener_.calls().size(), 3u);
}

TEST_F(FoldersTest, FolderThatCannotBeCreated) {
    // A file where the data directory belongs: the system's own error comes back unchanged.
    write_file(root() / "data", "not a folder");
    const std::string answer = run("open_storage_folder", json{{"kind", "logs"}});
    EXPECT_EQ(answer, "error: Not a directory (os error 20)");
    EXPECT_TRUE(opener_.calls().empty());
}

// The system's error text of the file layer reaches the page unchanged, whatever it is.
class FailingCreate final : public os::FileSystem {
  public:
    bool exists(const fs::path& p) override { return os::real_file_system().exists(p); }
    bool is_regular_file(const fs::path& p) override {
        return os::real_file_system().is_regular_file(p);
    }
    Status create_directories(const fs::path&) override {
        return std::unexpected(std::string("No space left on device (os error 28)"));
    }
    Status copy_file_replace(const fs::path& a, const fs::path& b) override {
        return os::real_file_system().copy_file_replace(a, b);
    }
    Status remove_all(const fs::path& p) override { return os::real_file_system().remove_all(p); }
    Status rename(const fs::path& a, const fs::path& b) override {
        return os::real_file_system().rename(a, b);
    }
    Result<std::string> read_file(const fs::path& p, std::size_t max) override {
        return os::real_file_system().read_file(p, max);
    }
};

TEST_F(FoldersTest, LogsFolderTakesAnyPayload) {
    for (const json& payload : {json::array(), json(5), json("logs")}) {
        SCOPED_TRACE(payload.dump());
        EXPECT_EQ(run("open_logs_folder", payload), "null");
    }
    const std::string logs = (root() / "data" / "logs").string();
    EXPECT_EQ(opener_.calls(), (Invocations{{logs}, {logs}, {logs}}));
}

TEST_F(FoldersTest, OnlyTheOpenRevealStartAndStopCommandsWaitAwayFromTheUiThread) {
    for (const char* name :
         {"open_storage_folder", "open_logs_folder", "reveal_job_file", "start_agent",
          "prepare_for_app_update", "recover_after_failed_update"}) {
        EXPECT_TRUE(commands::command_waits_for_program(name)) << name;
    }
    for (const char* name : {"open_url", "application_update_mode", "Open_logs_folder", ""}) {
        EXPECT_FALSE(commands::command_waits_for_program(name)) << name;
    }
}

TEST_F(FoldersTest, CreationErrorPassesThrough) {
    FailingCreate failing;
    commands::CommandContext context{paths_, agent_, failing};
    EXPECT_EQ(outcome(commands::dispatch_command(context, "open_logs_folder", json::object())),
              "error: No space left on device (os error 28)");
    EXPECT_TRUE(opener_.calls().empty());
}

class FileManagerTest : public CommandFixture {
  protected:
    void SetUp() override {
        if (getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "needs a private session bus (run under dbus-run-session)";
        }
        write_file(runtime() / "pdfs" / "a7-x.pdf", "%PDF");
        write_file(runtime() / "svgs" / "a7-x_1.svg", "<svg/>");
    }
    // The URI a file manager must receive: the temporary folder's name needs no escaping, the
    // rest is fixed here.
    std::string expected_uri(const std::string& tail) const {
        return "file://" + temp_.path().string() + "/data%20home%20%23%25/NorvantaAgent/data/" +
               tail;
    }
};

TEST_F(FileManagerTest, ShowItemsSelectsTheFile) {
    FakeFileManager manager;
    ASSERT_TRUE(manager.ready());
    EXPECT_EQ(run("reveal_job_file", json{{"jobId", "a7-x"}, {"kind", "pdf"}}), "null");
    EXPECT_EQ(run("reveal_job_file", json{{"jobId", "a7-x"}, {"kind", "svg"}}), "null");
    const auto calls = manager.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].uris, std::vector<std::string>{expected_uri("runtime/pdfs/a7-x.pdf")});
    EXPECT_EQ(calls[0].startup_id, "");
    EXPECT_EQ(calls[1].uris, std::vector<std::string>{expected_uri("runtime/svgs/a7-x_1.svg")});
    EXPECT_EQ(calls[1].startup_id, "");
    EXPECT_TRUE(opener_.calls().empty()) << "no xdg-open while a file manager serves the bus";
}

TEST_F(FileManagerTest, RefusedShowItems) {
    FakeFileManager manager(/*fail=*/true);
    ASSERT_TRUE(manager.ready());
    EXPECT_EQ(run("reveal_job_file", json{{"jobId", "a7-x"}, {"kind", "pdf"}}),
              "error: Reveal file command failed");
    EXPECT_EQ(manager.calls().size(), 1u);
    EXPECT_TRUE(opener_.calls().empty());
}

TEST_F(FileManagerTest, MissingFileReachesNoFileManager) {
    FakeFileManager manager;
    ASSERT_TRUE(manager.ready());
    EXPECT_EQ(run("reveal_job_file", json{{"jobId", "b8"}, {"kind", "pdf"}}),
              "error: PDF file not found");
    EXPECT_TRUE(manager.calls().empty());
}

TEST_F(FileManagerTest, FolderCommandsUseTheOpenerEvenWithAFileManager) {
    FakeFileManager manager;
    ASSERT_TRUE(manager.ready());
    EXPECT_EQ(run("open_storage_folder", json{{"kind", "pdfs"}}), "null");
    EXPECT_EQ(opener_.calls(), Invocations{{(runtime() / "pdfs").string()}});
    EXPECT_TRUE(manager.calls().empty());
}

TEST_F(FileManagerTest, FallsBackToTheOpenerOnceTheServiceIsGone) {
    {
        FakeFileManager manager;
        ASSERT_TRUE(manager.ready());
    }
    EXPECT_EQ(run("reveal_job_file", json{{"jobId", "a7-x"}, {"kind", "svg"}}), "null");
    EXPECT_EQ(opener_.calls(), Invocations{{(runtime() / "svgs").string()}});
}

// Registered with a bus whose only service folder names a file manager that is not running yet.
class ActivatableFileManagerTest : public FileManagerTest {};

TEST_F(ActivatableFileManagerTest, BusStartsTheFileManager) {
    const char* record = getenv("NORVANTA_TEST_ACTIVATION_RECORD");
    if (record == nullptr) GTEST_SKIP() << "run through ctest, which installs the service file";
    fs::remove(record);
    ASSERT_FALSE(bus_name_has_owner("org.freedesktop.FileManager1"));

    EXPECT_EQ(run("reveal_job_file", json{{"jobId", "a7-x"}, {"kind", "pdf"}}), "null");

    std::ifstream in(record, std::ios::binary);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "the started file manager recorded no call";
    EXPECT_EQ(line, expected_uri("runtime/pdfs/a7-x.pdf") + std::string(1, '\0'));
    EXPECT_TRUE(opener_.calls().empty());
}

}  // namespace
}  // namespace norvanta::testing
