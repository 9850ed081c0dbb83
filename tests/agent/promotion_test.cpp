/*
 * Exercises bundle promotion, the retried rename, the single-file copy and the rollback on
 * directories built in a temporary folder. Tests lay out source, current, previous or staging with
 * make_bundle, call the code, and read the versions back with version_in to see which bundle ended
 * up where. Failure tests pass a FailingFileSystem instead of the real one: it logs the calls and
 * fails those chosen by number, counting from 1. Those tests therefore depend on the exact order
 * of file operations, and a call added, dropped or moved in the promotion shifts the expected rows
 * and indices.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>

#include "agent/bundle.h"
#include "agent/promotion.h"
#include "failing_file_system.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace norvanta::agent {
namespace {

namespace fs = std::filesystem;
using test::FailingFileSystem;
using test::TempDir;

// Passed by the tests that inject no failure, in the same parameter where the others pass a
// FailingFileSystem.
os::FileSystem& real = os::real_file_system();

// Puts the version into both files, so "1.3.0" gives an executable reading "agent 1.3.0" and a
// JSON version file, and a test can check that the two travelled together. The directory is not
// cleared first, so files from an earlier call stay. The extra file tells a move of the whole
// directory from a copy of the two known files.
void make_bundle(const fs::path& dir, const std::string& version,
                 const std::string& extra_file = "") {
    test::write_file(dir / AGENT_EXECUTABLE, "agent " + version);
    test::write_file(dir / VERSION_FILE, nlohmann::json{{"version", version}}.dump());
    if (!extra_file.empty()) test::write_file(dir / extra_file, "extra");
}

// The version a bundle directory holds, or "" when it has none or does not exist.
std::string version_in(const fs::path& dir) {
    return read_bundle_version(dir / VERSION_FILE).value_or("");
}

class Promotion : public ::testing::Test {
  protected:
    // Has to stay the first member, because the paths below are initialised from it in declaration
    // order.
    TempDir dir;
    fs::path source = dir / "resources" / "backend";
    fs::path root = dir / "data" / "NorvantaAgent";
    fs::path current = root / "current";
    fs::path previous = root / "previous";
    // Lies one level below the staging folder, so the rename that promotes it takes this directory
    // away and leaves the parent in place.
    fs::path staging = root / "staging" / "desktop-bundle";
};

TEST_F(Promotion, FirstRunBuildsCurrentOnly) {
    make_bundle(source, "1.3.0", "extra-in-source");
    ASSERT_TRUE(promote_bundle(real, source, root));
    EXPECT_EQ(version_in(current), "1.3.0");
    EXPECT_EQ(test::read_file(current / AGENT_EXECUTABLE), "agent 1.3.0");
    EXPECT_FALSE(fs::exists(current / "extra-in-source")) << "only the two bundle files move";
    EXPECT_TRUE(fs::is_directory(root / "staging"));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(previous));
}

TEST_F(Promotion, KeepsThePreviousBundleWithItsOtherFiles) {
    // The extra file shows that the old bundle is kept by renaming its whole directory: it turns
    // up in previous and is absent from the new current, which is built from staging.
    make_bundle(current, "1.2.0", "agent-cache");
    make_bundle(previous, "1.1.0");
    make_bundle(source, "1.3.0");
    ASSERT_TRUE(promote_bundle(real, source, root));
    EXPECT_EQ(version_in(current), "1.3.0");
    EXPECT_EQ(version_in(previous), "1.2.0");
    EXPECT_TRUE(fs::exists(previous / "agent-cache"));
    EXPECT_FALSE(fs::exists(current / "agent-cache"));

    // A second promotion drops the bundle that was previous before it.
    make_bundle(source, "1.4.0");
    ASSERT_TRUE(promote_bundle(real, source, root));
    EXPECT_EQ(version_in(current), "1.4.0");
    EXPECT_EQ(version_in(previous), "1.3.0");
    // Had the second promotion merged into the old previous directory instead of replacing it, the
    // file from 1.2.0 would still be here.
    EXPECT_FALSE(fs::exists(previous / "agent-cache"));
}

TEST_F(Promotion, LeftoverStagingIsRebuilt) {
    make_bundle(source, "1.3.0");
    // Staging becomes current by a rename, so whatever is left in it would be installed too unless
    // it is deleted before the copies.
    test::write_file(staging / "stale-file", "from a failed promotion");
    test::write_file(staging / AGENT_EXECUTABLE, "stale agent");
    ASSERT_TRUE(promote_bundle(real, source, root));
    EXPECT_FALSE(fs::exists(current / "stale-file"));
    EXPECT_EQ(test::read_file(current / AGENT_EXECUTABLE), "agent 1.3.0");
}

TEST_F(Promotion, SourceWithoutVersionFileFailsAtItsCopy) {
    make_bundle(current, "1.2.0");
    make_bundle(previous, "1.1.0");
    // The executable is present, so the first copy succeeds and the second fails. Both copies come
    // before anything is done to current or previous, which is why the installed versions survive.
    test::write_file(source / AGENT_EXECUTABLE, "agent");
    auto result = promote_bundle(real, source, root);
    EXPECT_EQ(result.error(), "Could not copy " + (source / VERSION_FILE).string() + ": " +
                                  test::missing_file_text());
    EXPECT_EQ(version_in(current), "1.2.0");
    EXPECT_EQ(version_in(previous), "1.1.0");
}

TEST_F(Promotion, MissingSourceBundle) {
    auto result = promote_bundle(real, source, root);
    // The source directory itself is absent here, so the expected system text is the one for a
    // missing folder, not for a missing file as in the test above.
    EXPECT_EQ(result.error(), "Could not copy " + (source / AGENT_EXECUTABLE).string() + ": " +
                                  test::missing_folder_text());
    EXPECT_FALSE(fs::exists(current));
}

// Each changing call of a promotion over current = 1.2.0, previous = 1.1.0 and a leftover
// staging bundle, in order, with what a failure there must report and leave behind.
struct StepRow {
    // Used for the trace, so a failed check names the step.
    const char* name;
    std::string call;      // the logged call that fails
    std::string error;     // the text the promotion returns
    std::string current;   // version left in current ("" = none)
    std::string previous;  // version left in previous ("" = none)
    // False just for the second step, where the leftover has been deleted and its replacement
    // could not be created.
    bool staging_left;
};

// Row n describes the n-th changing call, so the table is also the required order of operations.
// The last two rows show the point of no return for previous: it is deleted by call 7, so a
// failure at call 8 or 9 leaves none. At call 9 current has already been moved away, yet 1.2.0 is
// expected in it, because the promotion moves it back after the failed rename.
TEST_F(Promotion, FailureAtEveryStep) {
    const std::string io = FailingFileSystem::injected_text();
    const std::string src_exe = (source / AGENT_EXECUTABLE).string();
    const std::string src_version = (source / VERSION_FILE).string();
    const StepRow rows[] = {
        {"delete old staging", "remove_all " + staging.string(), io, "1.2.0", "1.1.0", true},
        {"create staging", "create_directories " + staging.string(), io, "1.2.0", "1.1.0", false},
        {"agent copy: parent", "create_directories " + staging.string(), io, "1.2.0", "1.1.0",
         true},
        {"agent copy", "copy_file_replace " + src_exe, "Could not copy " + src_exe + ": " + io,
         "1.2.0", "1.1.0", true},
        {"version copy: parent", "create_directories " + staging.string(), io, "1.2.0", "1.1.0",
         true},
        {"version copy", "copy_file_replace " + src_version,
         "Could not copy " + src_version + ": " + io, "1.2.0", "1.1.0", true},
        {"delete previous", "remove_all " + previous.string(), io, "1.2.0", "1.1.0", true},
        {"move current to previous", "rename " + current.string(),
         "Could not move " + current.string() + " to " + previous.string() + ": " + io, "1.2.0", "",
         true},
        {"move staging to current", "rename " + staging.string(),
         "Could not promote " + staging.string() + " to " + current.string() + ": " + io, "1.2.0",
         "", true},
    };
    int step = 0;
    for (const StepRow& row : rows) {
        ++step;
        SCOPED_TRACE(row.name);
        // Starts each row from nothing, since the row before may have moved or deleted any of the
        // bundles.
        fs::remove_all(dir.path());
        make_bundle(source, "1.3.0");
        make_bundle(current, "1.2.0");
        make_bundle(previous, "1.1.0");
        // Without a leftover there would be no delete call at the start, and every later call
        // would move up by one against the table.
        test::write_file(staging / "stale-file", "x");

        FailingFileSystem failing;
        failing.fail_calls = {step};
        auto result = promote_bundle(failing, source, root);
        // Guards the index below. It is a lower bound because the log can run past the failing
        // call: after call 9 fails, the move back is logged as a tenth.
        ASSERT_GE(failing.log.size(), static_cast<std::size_t>(step));
        EXPECT_EQ(failing.log[step - 1], row.call);
        EXPECT_EQ(result.error(), row.error);
        EXPECT_EQ(version_in(current), row.current);
        EXPECT_EQ(version_in(previous), row.previous);
        EXPECT_EQ(fs::exists(staging), row.staging_left);
    }

    // With nothing failing, exactly these calls happen and the promotion succeeds.
    fs::remove_all(dir.path());
    make_bundle(source, "1.3.0");
    make_bundle(current, "1.2.0");
    make_bundle(previous, "1.1.0");
    test::write_file(staging / "stale-file", "x");
    FailingFileSystem counting;
    ASSERT_TRUE(promote_bundle(counting, source, root));
    // Ties the table to the code: a new changing call without a row of its own makes the count
    // differ from the nine rows.
    EXPECT_EQ(counting.log.size(), std::size(rows));
}

// A virus scanner or the indexer holds the new files for a moment: the renames wait for it, within
// their limit, and only while the target does not exist.
TEST_F(Promotion, RenameOfAHeldEntryIsTriedAgain) {
    const std::optional<std::string> held = test::held_file_text();
    if (!held) GTEST_SKIP() << "no program holds a file against a rename here";
    // Short times keep the test quick while leaving room for several attempts.
    const RenameRetry quick{.limit = std::chrono::milliseconds(400),
                            .first_pause = std::chrono::milliseconds(20)};
    struct Row {
        const char* name;
        std::map<int, std::string> faults;
        bool target_exists;
        bool renamed;
        // The exact number of rename calls, or 0 for the row that runs until the limit, where the
        // count depends on timing.
        std::size_t calls;
    };
    std::map<int, std::string> always;
    // Far more faults than attempts fit in the limit, so that row cannot succeed by running out of
    // them.
    for (int call = 1; call <= 100; ++call) always[call] = *held;
    const Row rows[] = {
        {"held twice, then free", {{1, *held}, {2, *held}}, false, true, 3},
        {"held until the limit", always, false, false, 0},
        {"access denied by an existing target", {{1, *held}}, true, false, 1},
        {"another failure", {{1, FailingFileSystem::injected_text()}}, false, false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir.path());
        test::write_file(dir / "from" / "file", "x");
        // With a target in place the same error text is no sign of a passing hold, so a single
        // call is expected and the error comes back at once.
        if (row.target_exists) test::write_file(dir / "to" / "file", "y");
        FailingFileSystem failing;
        failing.fail_texts = row.faults;
        const auto started = std::chrono::steady_clock::now();
        Status renamed = rename_when_free(failing, dir / "from", dir / "to", quick);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(renamed.has_value(), row.renamed);
        if (row.renamed) {
            EXPECT_EQ(test::read_file(dir / "to" / "file"), "x");
        } else {
            EXPECT_TRUE(fs::exists(dir / "from" / "file"));
        }
        if (row.calls != 0) {
            EXPECT_EQ(failing.log.size(), row.calls);
        } else {
            // Tried again with growing pauses until the limit, then given up.
            EXPECT_GT(failing.log.size(), 2u);
            // Pauses that stayed at 20 ms would allow about 20 attempts in 400 ms, so fewer than
            // 10 shows that they grow.
            EXPECT_LT(failing.log.size(), 10u);
            EXPECT_EQ(renamed.error(), *held);
            // Half the limit, so giving up early is caught without demanding exact timing; the
            // upper bound is loose for slow machines.
            EXPECT_GE(took, std::chrono::milliseconds(200));
            EXPECT_LT(took, std::chrono::seconds(5));
        }
    }
}

TEST_F(Promotion, BundlesHeldForAMomentArePromoted) {
    const std::optional<std::string> held = test::held_file_text();
    if (!held) GTEST_SKIP() << "no program holds a file against a rename here";
    make_bundle(source, "1.3.0");
    make_bundle(current, "1.2.0");
    FailingFileSystem failing;
    // Calls: create staging, parent + copy twice, then each rename denied twice.
    failing.fail_texts = {{6, *held}, {7, *held}, {9, *held}, {10, *held}};
    ASSERT_TRUE(promote_bundle(failing, source, root)) << "held renames end the promotion";
    EXPECT_EQ(failing.log.size(), 11u);
    EXPECT_EQ(version_in(current), "1.3.0");
    EXPECT_EQ(version_in(previous), "1.2.0");
}

TEST_F(Promotion, FailedPromoteWhoseRestoreFailsToo) {
    make_bundle(source, "1.3.0");
    make_bundle(current, "1.2.0");
    FailingFileSystem failing;
    // Calls: create staging, parent + copy twice, move current, move staging, move back.
    failing.fail_calls = {7, 8};
    auto result = promote_bundle(failing, source, root);
    ASSERT_EQ(failing.log.size(), 8u);
    EXPECT_EQ(failing.log[7], "rename " + previous.string());
    // The first failure is the one reported; the failed move back does not replace it.
    EXPECT_EQ(result.error(), "Could not promote " + staging.string() + " to " + current.string() +
                                  ": " + FailingFileSystem::injected_text());
    EXPECT_EQ(version_in(previous), "1.2.0") << "the old bundle stays where the failure left it";
    EXPECT_FALSE(fs::exists(current));
}

TEST_F(Promotion, CopyBundleFileErrors) {
    test::write_file(dir / "src", "x");
    test::write_file(dir / "blocker", "a file where a directory should be");
    // The parent directory is created before the source is opened, so this error comes from that
    // step and carries no "Could not copy".
    auto parent = copy_bundle_file(real, dir / "src", dir / "blocker" / "sub" / "dest");
    EXPECT_EQ(parent.error(), test::not_a_directory_text()) << "parent errors are unprefixed";
    auto missing = copy_bundle_file(real, dir / "absent", dir / "out" / "dest");
    EXPECT_EQ(missing.error(),
              "Could not copy " + (dir / "absent").string() + ": " + test::missing_file_text());
    // A bundle file that is a FIFO fails the copy at once instead of waiting for a writer.
    if (test::fifos_exist()) {
        ASSERT_TRUE(test::make_fifo(dir / "fifo"));
        EXPECT_EQ(copy_bundle_file(real, dir / "fifo", dir / "out" / "dest").error(),
                  "Could not copy " + (dir / "fifo").string() + ": Invalid argument (os error 22)");
    }
    ASSERT_TRUE(copy_bundle_file(real, dir / "src", dir / "deep" / "er" / "dest"));
    EXPECT_EQ(test::read_file(dir / "deep" / "er" / "dest"), "x");
}

// Despite the name nothing is swapped: current is deleted and previous is renamed into its place,
// so the newer bundle is gone afterwards and just one step back is possible.
TEST_F(Promotion, RollbackSwapsPreviousIn) {
    make_bundle(current, "1.3.0");
    make_bundle(previous, "1.2.0");
    ASSERT_TRUE(restore_previous_bundle(real, root));
    EXPECT_EQ(version_in(current), "1.2.0");
    EXPECT_FALSE(fs::exists(previous));
    // A second rollback in a row has nothing left to restore and touches nothing.
    EXPECT_EQ(restore_previous_bundle(real, root).error(), "Previous bundled agent is unavailable");
    EXPECT_EQ(version_in(current), "1.2.0");
}

// A missing current is no error, so a rollback can still finish after one that deleted current and
// then failed.
TEST_F(Promotion, RollbackWithoutCurrent) {
    make_bundle(previous, "1.2.0");
    ASSERT_TRUE(restore_previous_bundle(real, root));
    EXPECT_EQ(version_in(current), "1.2.0");
}

TEST_F(Promotion, RollbackFailures) {
    struct Row {
        const char* name;
        int fail_call;
        std::string call;
        std::string current;
        std::string previous;
    };
    const Row rows[] = {
        {"delete current", 1, "remove_all " + current.string(), "1.3.0", "1.2.0"},
        {"rename previous", 2, "rename " + previous.string(), "", "1.2.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir.path());
        make_bundle(current, "1.3.0");
        make_bundle(previous, "1.2.0");
        FailingFileSystem failing;
        failing.fail_calls = {row.fail_call};
        EXPECT_EQ(restore_previous_bundle(failing, root).error(),
                  FailingFileSystem::injected_text());
        EXPECT_EQ(failing.log[row.fail_call - 1], row.call);
        EXPECT_EQ(version_in(current), row.current);
        EXPECT_EQ(version_in(previous), row.previous);
    }
}

}  // namespace
}  // namespace norvanta::agent
