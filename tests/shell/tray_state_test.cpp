// What the tray shows for each state of the shell, how often a notification may come, the
// marker of a version's first start and the parts of the failure dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "support/temp_dir.h"

namespace norvanta::shell {
namespace {

using framework::TrayBadge;
using std::chrono::minutes;
using std::chrono::seconds;

// The rows pin down an order of weight. A failed update or the attention flag gives Alert, even
// over an agent that is down; without them a down agent or a slow start gives Stopped. Giving up
// also asks for attention, a plain stop does not. Starting is offered exactly where agent_down is
// set, so a slow first start offers nothing.
TEST(TrayLook, FollowsTheShellsState) {
    struct Row {
        const char* name;
        bool agent_down, gave_up, attention, update_failed;
        TrayLook look;
        bool start_slow = false;
    };
    const std::vector<Row> rows = {
        {"running", false, false, false, false, {TrayBadge::None, false, false}},
        {"slow start", false, false, false, false, {TrayBadge::Stopped, false, false}, true},
        {"slow restart try", true, false, false, false, {TrayBadge::Stopped, false, true}, true},
        {"slow start, update install failed",
         false,
         false,
         false,
         true,
         {TrayBadge::Alert, true, false},
         true},
        {"stopped on request", true, false, false, false, {TrayBadge::Stopped, false, true}},
        {"given up", true, true, false, false, {TrayBadge::Stopped, true, true}},
        {"port of another user", true, true, true, false, {TrayBadge::Alert, true, true}},
        {"failed start at sign-in", true, false, true, false, {TrayBadge::Alert, true, true}},
        {"update install failed, agent up",
         false,
         false,
         false,
         true,
         {TrayBadge::Alert, true, false}},
        {"update install failed, agent down",
         true,
         false,
         false,
         true,
         {TrayBadge::Alert, true, true}},
    };
    for (const auto& row : rows) {
        ShellStatus status{{}};
        status.agent_down = row.agent_down;
        status.gave_up = row.gave_up;
        status.attention = row.attention;
        status.update_failed = row.update_failed;
        status.start_slow = row.start_slow;
        const TrayLook look = tray_look(status);
        EXPECT_EQ(look.badge, row.look.badge) << row.name;
        EXPECT_EQ(look.needs_attention, row.look.needs_attention) << row.name;
        EXPECT_EQ(look.offer_start, row.look.offer_start) << row.name;
    }
}

// The caller hands in the time, so ten minutes pass here without waiting. Each kind is measured
// from its own last notice that was let through.
TEST(NoticeGate, OnePerKindPerTenMinutes) {
    NoticeGate gate;
    const auto start = std::chrono::steady_clock::time_point{} + minutes(60);
    EXPECT_TRUE(gate.allow(NoticeKind::GaveUp, start));
    EXPECT_FALSE(gate.allow(NoticeKind::GaveUp, start + seconds(1)));
    // Another kind has its own pace.
    EXPECT_TRUE(gate.allow(NoticeKind::PortTaken, start + seconds(1)));
    EXPECT_TRUE(gate.allow(NoticeKind::Updated, start + seconds(1)));
    // 9 minutes 59 seconds after the notice let through is still too early; the next line shows
    // that exactly ten minutes is enough.
    EXPECT_FALSE(gate.allow(NoticeKind::GaveUp, start + minutes(10) - seconds(1)));
    EXPECT_TRUE(gate.allow(NoticeKind::GaveUp, start + minutes(10)));
    // A held-back one does not restart the interval.
    EXPECT_FALSE(gate.allow(NoticeKind::GaveUp, start + minutes(19)));
    // Counted from the notice let through at minute 10, this is ten minutes later. Counted from
    // the refusal at minute 19 it would be one minute and be refused.
    EXPECT_TRUE(gate.allow(NoticeKind::GaveUp, start + minutes(20)));
}

// A call compares the version with the marker and leaves the running version there, so asking is
// also what makes the next answer false. The order of the calls matters.
TEST(FirstStartOfNewVersion, OnlyWhenAnotherVersionRanBefore) {
    test::TempDir dir;
    // The test does not make the data folder; the first call has to, or the read below finds no
    // marker.
    const auto marker = dir / "data" / "shell-version";
    EXPECT_FALSE(first_start_of_new_version(marker, "1.2.0")) << "the very first start";
    // A false answer writes too: without this marker the later start of 1.3.0 would look like a
    // very first one.
    EXPECT_EQ(test::read_file(marker), "1.2.0\n");
    EXPECT_FALSE(first_start_of_new_version(marker, "1.2.0")) << "the same version again";
    EXPECT_TRUE(first_start_of_new_version(marker, "1.3.0")) << "after an update";
    EXPECT_FALSE(first_start_of_new_version(marker, "1.3.0")) << "only once";
    EXPECT_EQ(test::read_file(marker), "1.3.0\n");
}

// The hidden start item stays in the list, so it sits at index 2 whether it is shown or not, and
// showing it takes no more than setting its visible flag.
TEST(TrayMenu, VersionLineFirstAndTheReportBeforeQuit) {
    const auto items = tray_menu_items("Norvanta Labels Agent", "2.4.16");
    struct Row {
        std::string id, label;
        bool enabled, visible;
    };
    const std::vector<Row> expected = {
        {"about", "Norvanta Labels Agent 2.4.16", false, true},
        {"open", "Open Agent", true, true},
        {"start", "Start agent", true, false},
        {"hide", "Hide", true, true},
        {"support-report", "Save support report\u2026", true, true},
        {"quit", "Quit", true, true},
    };
    // Stops the test on a different length, as the loop uses one index for both lists.
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].id, expected[i].id) << i;
        EXPECT_EQ(items[i].label, expected[i].label) << i;
        EXPECT_EQ(items[i].enabled, expected[i].enabled) << i;
        EXPECT_EQ(items[i].visible, expected[i].visible) << i;
    }
}

// A record belongs to the version that was running when the update failed. Reading it with that
// version leaves it in place; reading it with another one deletes it, so the order of the steps
// counts.
TEST(UpdateFailureRecord, HoldsForItsVersionOnly) {
    test::TempDir dir;
    const auto record = dir / "data" / std::string(UPDATE_FAILURE_RECORD_NAME);
    EXPECT_EQ(update_failure_on_record(record, "1.2.0"), std::nullopt) << "none yet";
    ASSERT_TRUE(record_update_failure(record, "1.2.0", "the installer ended with code 2"));
    EXPECT_FALSE(std::filesystem::exists(record.string() + ".part")) << "the temporary file";
    EXPECT_EQ(update_failure_on_record(record, "1.2.0"), "the installer ended with code 2");
    EXPECT_EQ(update_failure_on_record(record, "1.2.0"), "the installer ended with code 2")
        << "still there at the next start of the same version";
    // A later failure replaces the earlier one; its text stays on one line.
    ASSERT_TRUE(record_update_failure(record, "1.2.0", "first line\nsecond line"));
    // The file holds the version on its first line and the text on its second, so a line break
    // inside the text has to become a blank to keep the whole text.
    EXPECT_EQ(update_failure_on_record(record, "1.2.0"), "first line second line");
    // Another version runs now: an update was installed since, or the user went back.
    EXPECT_EQ(update_failure_on_record(record, "1.3.0"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(record)) << "a stale record is removed";

    ASSERT_TRUE(record_update_failure(record, "1.3.0", "no room on the disk"));
    clear_update_failure(record);
    EXPECT_EQ(update_failure_on_record(record, "1.3.0"), std::nullopt) << "cleared";
}

// The rows share one record and run in order, so on_record is what is left after all lines so far.
// The install failure stores the text behind its prefix, the failed download leaves that text
// alone, and the started installer clears it.
TEST(UpdateFailureRecord, FollowsTheUpdatersLines) {
    test::TempDir dir;
    const auto record = dir / std::string(UPDATE_FAILURE_RECORD_NAME);
    std::vector<std::string> logged;
    auto log = [&logged](std::string_view line) { logged.emplace_back(line); };
    struct Row {
        const char* line;
        UpdateLine kind;
        std::optional<std::string> on_record;  // afterwards, for version 2.4.16
    };
    const std::vector<Row> rows = {
        {"Update 2.5.0 downloaded and verified", UpdateLine::Other, std::nullopt},
        {"Update install failed: the installer could not be started (os error 2)",
         UpdateLine::InstallFailed, "the installer could not be started (os error 2)"},
        {"Update download failed: timed out", UpdateLine::Other,
         "the installer could not be started (os error 2)"},
        {"Update installer started; the shell ends for it", UpdateLine::InstallStarted,
         std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(follow_update_line(record, row.line, "2.4.16", log), row.kind) << row.line;
        EXPECT_EQ(update_failure_on_record(record, "2.4.16"), row.on_record) << row.line;
    }
    // No row failed to write or clear its record, so nothing was logged.
    EXPECT_TRUE(logged.empty());

    // Without a data folder the failure still counts, and nothing is written.
    EXPECT_EQ(follow_update_line({}, "Update install failed: x", "2.4.16", log),
              UpdateLine::InstallFailed);
    // A record that cannot be written is said in the log.
    test::write_file(dir / "file", "");
    // The parent of this path is a plain file, so no record can be created under it. The caller
    // still gets InstallFailed.
    EXPECT_EQ(follow_update_line(dir / "file" / "update-failed", "Update install failed: x",
                                 "2.4.16", log),
              UpdateLine::InstallFailed);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("The failed update could not be recorded: ")) << logged[0];
}

// The version matches in the rows that have one, so it is the form of the file that gets it
// refused and deleted.
TEST(UpdateFailureRecord, WhatIsNoRecordIsRemoved) {
    test::TempDir dir;
    const auto record = dir / std::string(UPDATE_FAILURE_RECORD_NAME);
    struct Row {
        const char* name;
        std::string contents;
    };
    // The last row is 6 + 102400 + 1 = 102407 bytes, above the size the reader accepts.
    const std::vector<Row> rows = {
        {"empty", ""},
        {"no failure line", "1.2.0\n"},
        {"empty failure line", "1.2.0\n\n"},
        {"too large", "1.2.0\n" + std::string(100 * 1024, 'x') + "\n"},
    };
    for (const auto& row : rows) {
        test::write_file(record, row.contents);
        EXPECT_EQ(update_failure_on_record(record, "1.2.0"), std::nullopt) << row.name;
        EXPECT_FALSE(std::filesystem::exists(record)) << row.name;
    }
    // Written on the other system: the line ends are read the same.
    test::write_file(record, "1.2.0\r\nthe installer ended with code 2\r\n");
    // The carriage return has to go from both lines: left on the first, it would keep the version
    // from matching 1.2.0.
    EXPECT_EQ(update_failure_on_record(record, "1.2.0"), "the installer ended with code 2");
}

TEST(FailureDialogOptions, NamesTheLogAndReadsTheTimeout) {
    const std::filesystem::path log = std::filesystem::path("logs") / "desktop-shell.log";
    struct Row {
        const char* timeout;
        std::optional<std::chrono::milliseconds> close_after;
    };
    // Only a text that is a number as a whole counts: 12ms is not taken as 12, and -5 or an empty
    // text means no timeout, the same as an unset one.
    const std::vector<Row> rows = {
        {nullptr, std::nullopt},
        {"1", std::chrono::milliseconds(1)},
        {"2500", std::chrono::milliseconds(2500)},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"12ms", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto options = failure_dialog_options("Norvanta Labels Agent", "it broke", log,
                                                    log.parent_path(), row.timeout);
        // A null pointer must not be streamed as text, so the unset row prints a word instead.
        EXPECT_EQ(options.close_after, row.close_after) << (row.timeout ? row.timeout : "unset");
        EXPECT_EQ(options.title, "Norvanta Labels Agent");
        EXPECT_EQ(options.text, "it broke");
        EXPECT_EQ(options.detail, "The log is in " + log.string());
        EXPECT_TRUE(options.open_logs_folder);
    }
    // No folder: no button.
    const auto unresolved =
        failure_dialog_options("Norvanta Labels Agent", "it broke", {}, {}, nullptr);
    EXPECT_FALSE(unresolved.open_logs_folder);
    EXPECT_EQ(unresolved.detail, "No log could be written.");
}

}  // namespace
}  // namespace norvanta::shell
