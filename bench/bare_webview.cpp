// The yardstick for the shell's start-up figures: the least a WebKitGTK program needs to show
// the same page. One 560x720 window, one web view, the page's files served from memory under
// the same custom scheme and origin; no bridge, no tray, no agent start, no compression.
//
//   bare_webview <page-dir>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> files;

const char* content_type(const std::string& key) {
    if (key.ends_with(".html")) return "text/html";
    if (key.ends_with(".js")) return "text/javascript";
    if (key.ends_with(".css")) return "text/css";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string key = webkit_uri_scheme_request_get_path(request);
    if (!files.contains(key)) key = "/index.html";
    const std::string& body = files[key];
    GInputStream* stream =
        g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, content_type(key));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_webview <page-dir>\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // Appended rather than "/" + ..., which GCC 12 at -O3 flags as an overlapping copy.
        std::string key = "/";
        key += std::filesystem::relative(entry.path(), root).generic_string();
        files[key] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "norvanta", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "norvanta");
    webkit_security_manager_register_uri_scheme_as_secure(security, "norvanta");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Norvanta Labels Agent");
    gtk_window_set_default_size(GTK_WINDOW(window), 560, 720);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "norvanta://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
