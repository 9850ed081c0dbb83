/*
 * Installs an agent bundle by copying it into a staging directory and swapping directories with
 * renames, so that files are never copied into current itself. promote_bundle fills staging first,
 * then moves current to previous and staging to current; restore_previous_bundle moves previous
 * back. Both take their paths from InstallLayout and leave waiting for a busy entry to
 * rename_when_free. Only one older bundle is kept, so a restore has to come before the next
 * promotion replaces it.
 */
#include "agent/promotion.h"

#include <algorithm>
#include <string>
#include <thread>

#include "agent/bundle.h"

namespace norvanta::agent {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

}  // namespace

Status rename_when_free(os::FileSystem& fs, const fs::path& from, const fs::path& to,
                        const RenameRetry& retry) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + retry.limit;
    std::chrono::milliseconds pause = retry.first_pause;
    while (true) {
        Status renamed = fs.rename(from, to);
        if (renamed || !os::held_by_another_program(renamed.error())) return renamed;
        // Access is also denied when the target exists: that does not pass by waiting.
        if (fs.exists(to) || Clock::now() + pause > deadline) return renamed;
        std::this_thread::sleep_for(pause);
        // With the default first pause the waits run 50, 100, 200, 400 and 800 ms, then 1000 ms
        // each; the check above gives up rather than sleep past the deadline.
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

Status copy_bundle_file(os::FileSystem& fs, const fs::path& from, const fs::path& to) {
    // A bare file name has no parent directory to create.
    if (to.has_parent_path()) {
        if (auto made = fs.create_directories(to.parent_path()); !made) return made;
    }
    if (auto copied = fs.copy_file_replace(from, to); !copied) {
        return fail("Could not copy " + from.string() + ": " + copied.error());
    }
    return {};
}

Status promote_bundle(os::FileSystem& fs, const fs::path& source_bundle,
                      const fs::path& install_root, const RenameRetry& retry) {
    const InstallLayout layout{install_root};
    const fs::path staging = layout.staging_bundle();
    const fs::path current = layout.current();
    const fs::path previous = layout.previous();

    // A staging bundle left by an earlier failed promotion is rebuilt from scratch.
    if (fs.exists(staging)) {
        if (auto removed = fs.remove_all(staging); !removed) return removed;
    }
    if (auto made = fs.create_directories(staging); !made) return made;
    // Only these two files are carried over. A failed copy returns with current and previous
    // untouched.
    for (std::string_view name : {AGENT_EXECUTABLE, VERSION_FILE}) {
        if (auto copied = copy_bundle_file(fs, source_bundle / name, staging / name); !copied) {
            return copied;
        }
    }

    // The old rollback bundle goes only once staging is complete, and it has to go:
    // rename_when_free does not retry while its target exists.
    if (fs.exists(previous)) {
        if (auto removed = fs.remove_all(previous); !removed) return removed;
    }
    if (fs.exists(current)) {
        if (auto moved = rename_when_free(fs, current, previous, retry); !moved) {
            return fail("Could not move " + current.string() + " to " + previous.string() + ": " +
                        moved.error());
        }
    }
    if (auto promoted = rename_when_free(fs, staging, current, retry); !promoted) {
        // Put the old bundle back so that there still is something to run.
        if (!fs.exists(current) && fs.exists(previous)) {
            (void)rename_when_free(fs, previous, current, retry);
        }
        // The promotion's own error is returned even when the old bundle is back in place.
        return fail("Could not promote " + staging.string() + " to " + current.string() + ": " +
                    promoted.error());
    }
    return {};
}

Status restore_previous_bundle(os::FileSystem& fs, const fs::path& install_root,
                               const RenameRetry& retry) {
    const InstallLayout layout{install_root};
    const fs::path current = layout.current();
    const fs::path previous = layout.previous();
    // Checked before current is removed, so a missing rollback bundle leaves the installed one
    // alone. A restore uses previous up: a second one in a row fails here.
    if (!fs.exists(previous)) return fail("Previous bundled agent is unavailable");
    if (fs.exists(current)) {
        if (auto removed = fs.remove_all(current); !removed) return removed;
    }
    return rename_when_free(fs, previous, current, retry);
}

}  // namespace norvanta::agent
