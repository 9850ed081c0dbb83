// Desktop opening on freedesktop systems: xdg-open, the FileManager1 D-Bus service and GIO's
// default URI handlers.
#include "os/desktop.h"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <system_error>

#include "os/process.h"

namespace norvanta::os {
namespace {

constexpr const char* FILE_MANAGER_NAME = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";
constexpr const char* FILE_MANAGER_INTERFACE = "org.freedesktop.FileManager1";

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct CharsFree {
    void operator()(gchar* text) const { g_free(text); }
};
using Chars = std::unique_ptr<gchar, CharsFree>;

// Moves a GError's message into a string and frees the error.
std::string take_message(GError*& error, std::string_view fallback) {
    std::string text = error != nullptr && error->message != nullptr ? std::string(error->message)
                                                                     : std::string(fallback);
    g_clear_error(&error);
    return text;
}

// A connection of our own to the session bus, so that this one request neither shares state
// with, nor can close or exit through, the connection other parts of the process use.
Connection open_session_bus() {
    GError* error = nullptr;
    Chars address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!address) {
        g_clear_error(&error);
        return nullptr;
    }
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    Connection bus(
        g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &error));
    if (!bus) {
        g_clear_error(&error);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return bus;
}

void close_session_bus(const Connection& bus) {
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
}

// Calls a method of the bus daemon itself; nothing on any failure.
Variant call_bus_daemon(GDBusConnection* bus, const char* method, GVariant* parameters,
                        const char* reply_type, int timeout_ms) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
        &error);
    g_clear_error(&error);
    return Variant(reply);
}

// True when a file manager serves the name now or the bus can start one for it.
bool file_manager_available(GDBusConnection* bus, int timeout_ms) {
    if (Variant owned = call_bus_daemon(
            bus, "NameHasOwner", g_variant_new("(s)", FILE_MANAGER_NAME), "(b)", timeout_ms)) {
        gboolean has_owner = FALSE;
        g_variant_get(owned.get(), "(b)", &has_owner);
        if (has_owner) return true;
    }
    Variant names = call_bus_daemon(bus, "ListActivatableNames", nullptr, "(as)", timeout_ms);
    if (!names) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    bool found = false;
    const gchar* name = nullptr;
    while (!found && g_variant_iter_loop(iter, "&s", &name)) {
        found = g_strcmp0(name, FILE_MANAGER_NAME) == 0;
    }
    g_variant_iter_free(iter);
    return found;
}

// Asks the session's file manager to show `file` selected in its folder. Returns false without
// doing anything when no file manager offers that service (no session bus, no owner of the
// service name and none activatable); true once the file manager accepted the request; an error
// text when the request failed. Blocks until the file manager answers (bounded by `timeout_ms`).
Result<bool> file_manager_show_items(const std::filesystem::path& file, int timeout_ms = 25'000) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    if (ec) return std::unexpected(system_error_text(ec.value()));

    // GLib escapes every byte a file URI may not carry as it is (spaces, '#', '%', non-UTF-8).
    GError* error = nullptr;
    Chars uri(g_filename_to_uri(absolute.c_str(), nullptr, &error));
    if (!uri) return std::unexpected(take_message(error, "Invalid file path"));

    Connection bus = open_session_bus();
    if (!bus) return false;
    if (!file_manager_available(bus.get(), timeout_ms)) {
        close_session_bus(bus);
        return false;
    }

    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.get());
    // The empty startup id: we have no startup notification to hand over.
    Variant reply(g_dbus_connection_call_sync(bus.get(), FILE_MANAGER_NAME, FILE_MANAGER_PATH,
                                              FILE_MANAGER_INTERFACE, "ShowItems",
                                              g_variant_new("(ass)", &uris, ""), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error));
    close_session_bus(bus);
    if (!reply) return std::unexpected(take_message(error, "ShowItems failed"));
    return true;
}

}  // namespace

Result<int> run_program_and_wait(std::string_view program, const std::vector<std::string>& args) {
    LaunchOptions options;
    options.program = std::filesystem::path(std::string(program));
    options.args = args;
    options.search_path = true;
    return run_and_wait(options);
}

std::filesystem::path system_file_manager() {
    return "xdg-open";
}

Result<int> open_folder_and_wait(const std::filesystem::path& folder,
                                 const std::filesystem::path& opener) {
    // An absolute path can never be mistaken for an option of the opener.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    if (ec) return std::unexpected(system_error_text(ec.value()));
    return run_program_and_wait(opener.string(), {absolute.string()});
}

Result<int> reveal_file_and_wait(const std::filesystem::path& file,
                                 const std::filesystem::path& opener) {
    Result<bool> shown = file_manager_show_items(file);
    if (!shown) return 1;  // the file manager refused the request
    if (*shown) return 0;
    // No file manager offers selection on this desktop: open the file's folder instead.
    return open_folder_and_wait(file.parent_path(), opener);
}

Status launch_default_uri_handler(std::string_view uri) {
    // The launcher takes a C string: an embedded NUL would silently cut the address short and
    // open a different one.
    if (uri.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("The address contains a NUL character"));
    }
    const std::string text(uri);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
        return std::unexpected(take_message(error, "No handler could be started"));
    }
    g_clear_error(&error);
    return {};
}

}  // namespace norvanta::os
