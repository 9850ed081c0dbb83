// One running copy of the application per user. Part of the backend interface: the GTK backend
// owns a well-known name on the session bus (gtk/single_instance.cpp), the Win32 backend a
// per-user named mutex beside a registered window message (win32/single_instance.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace norvanta::framework {

struct SingleInstanceOptions {
    // The application's identifier, e.g. "it.norvanta.labels.agent".
    std::string id;
    // Ask a copy that already runs to show its window.
    bool activate_other = true;
    // A copy started by the application's own restart may begin before the one it replaces has
    // ended: it waits this long for the claim to come free before it counts the other as running.
    std::chrono::milliseconds wait_for_free{0};
    // Called on the UI thread of the first copy whenever a later copy asks it to show itself.
    std::function<void()> on_activate;
    // A line for the application's log: said when the claim is held by a program that is not
    // this one, which this copy then ignores.
    std::function<void(std::string_view)> log;
};

// Claims this user's copy of the application for this process. True: this is the first copy
// (also when the platform offers no way to tell, such as a session without a bus, and when the
// claim is held by a program other than this one: any program of the user could take the name,
// and only a copy of this executable counts). False: another copy of this executable runs for
// the same user and, with `activate_other`, was asked to show its window; the caller ends. Blocks
// for at most the wait plus one short call to the other copy. Before the event loop starts, on the
// thread that will run it.
[[nodiscard]] bool claim_single_instance(SingleInstanceOptions options);

}  // namespace norvanta::framework
