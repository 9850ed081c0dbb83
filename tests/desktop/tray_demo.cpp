// A tray item without a window, for testing the item and menu protocol on a private bus.
// Prints one line per event on stdout: "bus-name <name>", "host <0|1>", "activate",
// "menu <id>"; the "quit" item ends it with code 0.
//
//   tray_demo [--no-icon | --bad-icon]
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "framework/tray.h"
#include "framework/tray_host.h"

namespace {

// Two pixels whose channels are all distinct, so that a swapped channel order shows.
constexpr std::uint8_t kIcon[] = {1, 2, 3, 4, 5, 6, 7, 8};

void say(const char* format, const char* value = "") {
    std::printf(format, value);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

    norvanta::framework::TrayOptions options;
    options.id = "norvanta-tray-demo";
    options.title = "Tray Demo";
    options.tooltip = "Tray Demo Tooltip";
    options.items = {{"open", "Open Agent"}, {"hide", "Hide"}, {"quit", "Quit"}};
    if (mode != "--no-icon") {
        options.icon_rgba = kIcon;
        options.icon_width = 2;
        options.icon_height = mode == "--bad-icon" ? 2 : 1;
    }
    options.on_activate = [] { say("activate"); };
    options.on_menu = [loop](std::string_view id) {
        say("menu %s", std::string(id).c_str());
        if (id == "quit") g_main_loop_quit(loop);
    };

    auto tray = norvanta::framework::create_tray(std::move(options));
    if (!tray) {
        say("error %s", tray.error().c_str());
        return 1;
    }
    say("host %s", norvanta::framework::tray_host_present() ? "1" : "0");
    norvanta::framework::watch_tray_host([](bool present) { say("host %s", present ? "1" : "0"); });
    say("bus-name %s", (*tray)->bus_name().c_str());

    g_main_loop_run(loop);
    tray->reset();
    g_main_loop_unref(loop);
    return 0;
}
