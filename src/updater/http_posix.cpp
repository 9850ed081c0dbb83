// The updater's HTTPS client over libcurl.
#include "updater/http.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace norvanta::updater {
namespace {

// The system's trust store directory, kept when an extra CA file is configured.
constexpr const char* SYSTEM_CA_PATH = "/etc/ssl/certs";

// State of one request, shared by https_get and on_body through CURLOPT_WRITEDATA. Both pointers
// are borrowed, so the request and the handle must outlive curl_easy_perform; the body collects
// here until https_get moves it out.
struct Transfer {
    const HttpRequest* request = nullptr;
    CURL* curl = nullptr;
    std::string body;
    bool started = false;
    bool too_large = false;
    bool report = false;  // progress is reported only for a successful status

    // Runs at the first body chunk and once more after the transfer, so a reply without a body
    // still gets its on_start; `started` makes the later call do nothing. The status is known by
    // then, as headers come before the body.
    void start() {
        if (started) return;
        started = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        report = status >= 200 && status < 300;
        if (!report || !request->on_start) return;
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
            length = -1;
        }
        // libcurl gives -1 for a length the server did not announce, which becomes nullopt; an
        // announced 0 stays 0.
        request->on_start(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
    }
};

// Returning fewer bytes than were offered makes libcurl abort the transfer, and `too_large` tells
// https_get why. With max_bytes 100 and 90 bytes held, a chunk of 10 is kept, while one of 20
// would make 110 and is refused whole.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (transfer->body.size() + n > transfer->request->max_bytes) {
        transfer->too_large = true;
        return 0;
    }
    // Must come first: it sets `report`, read below, and puts on_start ahead of the first
    // on_chunk.
    transfer->start();
    transfer->body.append(data, n);
    if (transfer->report && transfer->request->on_chunk && n > 0) transfer->request->on_chunk(n);
    return n;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// The parsed address, or nothing when libcurl does not take it as an absolute URL.
Url parse_url(std::string_view text) {
    Url url(curl_url());
    if (!url) return nullptr;
    const std::string copy(text);
    // The flag lets schemes this libcurl cannot transfer parse too, so callers check the scheme
    // themselves. Text with no scheme, such as "example.com/x", still fails.
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return nullptr;
    }
    return url;
}

// One part of a parsed address; nothing when it has none.
std::optional<std::string> url_part(const Url& url, CURLUPart what) {
    char* part = nullptr;
    if (curl_url_get(url.get(), what, &part, 0) != CURLUE_OK || part == nullptr) {
        return std::nullopt;
    }
    std::string text(part);
    curl_free(part);
    return text;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool is_absolute_https_url(std::string_view text) {
    // The explicit length 5 keeps the leading NUL in the set. A NUL must be refused here because
    // parse_url hands over a C string, which would end there and leave the rest unchecked.
    if (text.find_first_of(std::string_view("\0 \t\r\n", 5)) != std::string_view::npos) {
        return false;
    }
    const Url url = parse_url(text);
    if (!url) return false;
    const auto scheme = url_part(url, CURLUPART_SCHEME);
    const auto host = url_part(url, CURLUPART_HOST);
    return scheme == "https" && host && !host->empty();
}

std::string url_for_log(std::string_view text) {
    const Url url = parse_url(text);
    if (!url) return "(an address that is not a URL)";
    std::string out = url_part(url, CURLUPART_SCHEME).value_or("") + "://" +
                      url_part(url, CURLUPART_HOST).value_or("");
    if (auto port = url_part(url, CURLUPART_PORT)) out += ":" + *port;
    out += url_part(url, CURLUPART_PATH).value_or("/");
    return out;
}

Result<HttpResponse> https_get(const HttpRequest& request) {
    // Threads may make their first requests at the same time; the global set-up has to run once,
    // before any handle is made.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected("could not start an HTTP request");
    Transfer transfer;
    transfer.request = &request;
    transfer.curl = curl.get();

    // libcurl keeps a pointer to this list, not a copy, so it has to live until the transfer ends.
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
    const std::string agent = updater_user_agent();
    char error[CURL_ERROR_SIZE] = {};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects have a protocol list of their own, whose default also admits plain http.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for DNS timeouts
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    // Stops early when the announced length is over the limit; on_body counts the bytes for
    // replies that announce none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    if (request.timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    if (!request.extra_ca_file.empty()) {
        // CAINFO replaces the default bundle file; the system store stays trusted through its
        // hashed directory.
        curl_easy_setopt(c, CURLOPT_CAINFO, request.extra_ca_file.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, SYSTEM_CA_PATH);
    }

    const CURLcode code = curl_easy_perform(c);
    // Checked before the general failure, since a stop by on_body reaches `code` as a mere write
    // error.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(response_too_large_text(request.url));
    }
    if (code != CURLE_OK) {
        // The buffer starts out zeroed, so an empty one means libcurl left no detail and the
        // code's generic text serves instead.
        std::string detail = error[0] != '\0' ? error : curl_easy_strerror(code);
        return std::unexpected(request_failed_text(request.url, detail));
    }
    HttpResponse response;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    transfer.start();
    response.body = std::move(transfer.body);
    return response;
}

}  // namespace norvanta::updater
