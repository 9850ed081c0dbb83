// The web engine module's handler of the application's scheme: each request goes to the
// program's serve function with its method, headers and body, and is finished whenever its reply
// is completed. A request whose view is destroyed meanwhile is cancelled and never finished
// against that view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/backend.h"
#include "framework/gtk/engine_module_parts.h"

namespace norvanta::framework::backend::gtk {

namespace {

// The replies still pending, by the view that asked. UI thread.
std::map<WebKitWebView*, std::vector<PendingReply>>& pending() {
    static std::map<WebKitWebView*, std::vector<PendingReply>> replies;
    return replies;
}

const EngineHost* serving_host = nullptr;

void on_view_destroyed(GtkWidget* widget, gpointer) {
    auto& replies = pending();
    const auto found = replies.find(WEBKIT_WEB_VIEW(widget));
    if (found == replies.end()) return;
    auto gone = std::move(found->second);
    replies.erase(found);
    for (const auto& reply : gone) {
        if (!reply.alive.expired()) reply.cancel();
    }
}

void remember(WebKitWebView* view, PendingReply reply) {
    auto& replies = pending();
    auto [entry, added] = replies.try_emplace(view);
    if (added) g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), nullptr);
    auto& list = entry->second;
    std::erase_if(list, [](const PendingReply& r) { return r.alive.expired(); });
    list.push_back(std::move(reply));
}

std::string header(SoupMessageHeaders* headers, const char* name) {
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

// The body, cut one byte past the limit so that the hook can tell a body too long.
std::string read_body(WebKitURISchemeRequest* request) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return {};
    std::string body;
    char chunk[16384];
    while (body.size() <= SCHEME_REQUEST_BODY_LIMIT) {
        gsize read = 0;
        if (!g_input_stream_read_all(stream, chunk, sizeof chunk, &read, nullptr, nullptr) ||
            read == 0) {
            break;
        }
        body.append(chunk, read);
    }
    if (body.size() > SCHEME_REQUEST_BODY_LIMIT + 1) body.resize(SCHEME_REQUEST_BODY_LIMIT + 1);
    g_object_unref(stream);
    return body;
}

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
    auto* owned = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(answer, value.c_str());
        }
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes them
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void serve_request(WebKitURISchemeRequest* request, gpointer) {
    SchemeRequest asked;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    asked.method = method ? method : "GET";
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    asked.uri = uri ? uri : "";
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    asked.accept = header(headers, "Accept");
    asked.content_type = header(headers, "Content-Type");
    asked.body = read_body(request);

    // The reply holds the request until it is answered or cancelled, and drops its delivery,
    // and with it this reference, on the UI thread.
    std::shared_ptr<WebKitURISchemeRequest> held(
        WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
        [](WebKitURISchemeRequest* r) { g_object_unref(r); });
    auto deliver = [held](SchemeResponse response) { finish(held.get(), std::move(response)); };
    if (serving_host == nullptr || !serving_host->serve) {
        deliver({404, {{"Content-Type", "text/plain; charset=utf-8"}}, "no content"});
        return;
    }
    PendingReply reply = serving_host->serve(std::move(asked), std::move(deliver));
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
        remember(view, std::move(reply));
    }
}

}  // namespace

void register_scheme_handler(WebKitWebContext* context, const EngineHost& host) {
    serving_host = &host;
    webkit_web_context_register_uri_scheme(context, host.scheme.c_str(), serve_request, nullptr,
                                           nullptr);
}

}  // namespace norvanta::framework::backend::gtk
