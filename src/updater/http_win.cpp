// The updater's HTTPS client over WinHTTP. Trust comes from the system certificate store alone.
// Redirects are followed here rather than inside WinHTTP, so that each hop is checked to be https,
// counted, and bounded by the request's one deadline. WinHTTP ignores timeouts set on a session
// handle, so every request handle gets the time still left before each step.
#include <windows.h>
// After windows.h:
#include <shlwapi.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

#include "os/text_win.h"
#include "updater/http.h"

namespace norvanta::updater {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int MAX_REDIRECTS = 5;
// One read hands the caller at most this much, so that progress moves in even steps.
constexpr DWORD READ_CHUNK = 64 * 1024;

struct HandleCloser {
    void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The parts of an address that WinHTTP's parser finds.
struct Address {
    INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
    std::wstring scheme_text;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;   // may be empty
    std::wstring query;  // "?…" or empty; the fragment never leaves the program
};

std::optional<Address> crack(std::wstring_view url) {
    if (url.empty() || url.find(L'\0') != std::wstring_view::npos) return std::nullopt;
    const std::wstring copy(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Non-zero lengths with null pointers: WinHTTP points into `copy` and sets the lengths.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(copy.c_str(), static_cast<DWORD>(copy.size()), 0, &parts)) {
        return std::nullopt;
    }
    auto text = [](const wchar_t* p, DWORD n) {
        return p != nullptr ? std::wstring(p, n) : std::wstring();
    };
    Address address;
    address.scheme = parts.nScheme;
    address.scheme_text = text(parts.lpszScheme, parts.dwSchemeLength);
    std::transform(
        address.scheme_text.begin(), address.scheme_text.end(), address.scheme_text.begin(),
        [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; });
    address.host = text(parts.lpszHostName, parts.dwHostNameLength);
    address.port = parts.nPort;
    address.path = text(parts.lpszUrlPath, parts.dwUrlPathLength);
    std::wstring extra = text(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    address.query = extra.substr(0, extra.find(L'#'));
    return address;
}

bool is_https(const Address& address) {
    return address.scheme == INTERNET_SCHEME_HTTPS && !address.host.empty();
}

std::unexpected<std::string> failed(const HttpRequest& request, DWORD code) {
    return std::unexpected(
        request_failed_text(request.url, os::system_error_text(static_cast<int>(code))));
}

bool past(const std::optional<Clock::time_point>& deadline) {
    return deadline && Clock::now() >= *deadline;
}

// A step that failed once the request's time was up failed for that reason, whatever the layer
// below called it. (Wine reports a receive that ran out of time as the socket's own timeout,
// 10060, where Windows reports WinHTTP's.)
std::unexpected<std::string> step_failed(const HttpRequest& request, DWORD code,
                                         const std::optional<Clock::time_point>& deadline) {
    return failed(request, past(deadline) ? ERROR_WINHTTP_TIMEOUT : code);
}

// The time left before the deadline, rounded up so that a step that runs out of it ends at the
// deadline, not just before; nothing when the request has no limit, zero once it has passed.
std::optional<int> remaining_ms(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT32_MAX));
}

// Gives the request the time left for each step; false when none is. The wait for the response
// headers has a timeout of its own, which WinHttpSetTimeouts leaves alone.
bool set_timeouts(HINTERNET request, const std::optional<Clock::time_point>& deadline) {
    const auto left = remaining_ms(deadline);
    if (!left) return true;
    if (*left <= 0) return false;
    DWORD response = static_cast<DWORD>(*left);
    return ::WinHttpSetTimeouts(request, *left, *left, *left, *left) &&
           ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response,
                              sizeof response);
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                          &size, WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    text.resize(size / sizeof(wchar_t));
    return text;
}

std::optional<std::uint64_t> content_length(HINTERNET request) {
    auto text = query_text(request, WINHTTP_QUERY_CONTENT_LENGTH);
    if (!text) return std::nullopt;
    const std::string digits = os::win::narrow(*text);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool is_redirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a Location header names, resolved against the address that answered.
std::optional<std::wstring> resolve(const std::wstring& base, const std::wstring& location) {
    if (crack(location)) return location;
    std::wstring combined(2048, L'\0');
    DWORD length = static_cast<DWORD>(combined.size());
    HRESULT result = ::UrlCombineW(base.c_str(), location.c_str(), combined.data(), &length, 0);
    if (result == E_POINTER) {  // too small: `length` is the size needed
        combined.assign(length + 1, L'\0');
        length = static_cast<DWORD>(combined.size());
        result = ::UrlCombineW(base.c_str(), location.c_str(), combined.data(), &length, 0);
    }
    if (FAILED(result)) return std::nullopt;
    combined.resize(length);
    return combined;
}

Handle open_session() {
    const std::wstring agent = os::win::widen(updater_user_agent());
    // The system's proxy settings; Windows before 8.1 knows only WinHTTP's own.
    HINTERNET session = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr) {
        session = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
    return Handle(session);
}

}  // namespace

bool is_absolute_https_url(std::string_view text) {
    if (text.find_first_of(std::string_view("\0 \t\r\n", 5)) != std::string_view::npos) {
        return false;
    }
    const auto address = crack(os::win::widen(text));
    return address && is_https(*address);
}

// WinHTTP parses http and https addresses only; any other is "not a URL" here. The port is shown
// when it is not the scheme's own.
std::string url_for_log(std::string_view text) {
    const auto address = crack(os::win::widen(text));
    if (!address) return "(an address that is not a URL)";
    std::wstring out = address->scheme_text + L"://";
    // An IPv6 literal in brackets, however the parser handed it over. (Wine's parser splits
    // such an address at its first colon, so under Wine it is logged cut short.)
    const bool bare_ipv6 =
        address->host.find(L':') != std::wstring::npos && !address->host.starts_with(L'[');
    out += bare_ipv6 ? L"[" + address->host + L"]" : address->host;
    const INTERNET_PORT scheme_port = address->scheme == INTERNET_SCHEME_HTTPS
                                          ? INTERNET_DEFAULT_HTTPS_PORT
                                          : INTERNET_DEFAULT_HTTP_PORT;
    if (address->port != scheme_port) out += L":" + std::to_wstring(address->port);
    out += address->path.empty() ? L"/" : address->path;
    return os::win::narrow(out);
}

Result<HttpResponse> https_get(const HttpRequest& request) {
    std::optional<Clock::time_point> deadline;
    if (request.timeout.count() > 0) deadline = Clock::now() + request.timeout;

    std::wstring url = os::win::widen(request.url);
    auto address = crack(url);
    if (!address) return failed(request, ERROR_WINHTTP_INVALID_URL);
    if (!is_https(*address)) return failed(request, ERROR_WINHTTP_UNRECOGNIZED_SCHEME);

    Handle session = open_session();
    if (!session) return failed(request, ::GetLastError());
    const std::wstring headers = L"Accept: " + os::win::widen(request.accept);

    for (int redirects = 0;; ++redirects) {
        Handle connection(::WinHttpConnect(session.get(), address->host.c_str(), address->port, 0));
        if (!connection) return failed(request, ::GetLastError());
        const std::wstring object = (address->path.empty() ? L"/" : address->path) + address->query;
        Handle handle(::WinHttpOpenRequest(connection.get(), L"GET", object.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           WINHTTP_FLAG_SECURE));
        if (!handle) return failed(request, ::GetLastError());
        HINTERNET h = handle.get();
        DWORD disable = WINHTTP_DISABLE_REDIRECTS;
        if (!::WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable)) {
            return failed(request, ::GetLastError());
        }
        if (!set_timeouts(h, deadline)) return failed(request, ERROR_WINHTTP_TIMEOUT);
        if (!::WinHttpSendRequest(h, headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !::WinHttpReceiveResponse(h, nullptr)) {
            return step_failed(request, ::GetLastError(), deadline);
        }
        if (past(deadline)) return failed(request, ERROR_WINHTTP_TIMEOUT);

        DWORD status = 0;
        DWORD size = sizeof status;
        if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                   WINHTTP_NO_HEADER_INDEX)) {
            return failed(request, ::GetLastError());
        }
        if (is_redirect(status)) {
            if (auto location = query_text(h, WINHTTP_QUERY_LOCATION)) {
                auto next = resolve(url, *location);
                auto next_address = next ? crack(*next) : std::nullopt;
                // A redirect that leaves https, or one too many, fails as WinHTTP's own would.
                if (!next_address || !is_https(*next_address) || redirects >= MAX_REDIRECTS) {
                    return failed(request, ERROR_WINHTTP_REDIRECT_FAILED);
                }
                url = std::move(*next);
                address = std::move(next_address);
                continue;
            }
        }

        const bool report = status >= 200 && status < 300;
        const auto length = content_length(h);
        if (length && *length > request.max_bytes) {
            return std::unexpected(response_too_large_text(request.url));
        }
        bool started = false;
        auto start = [&] {
            if (started) return;
            started = true;
            if (report && request.on_start) request.on_start(length);
        };
        std::string body;
        // Reserved up to 16 MiB from the announced length; a larger body grows as it arrives.
        if (length) {
            body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 24)));
        }
        while (true) {
            if (!set_timeouts(h, deadline)) return failed(request, ERROR_WINHTTP_TIMEOUT);
            DWORD available = 0;
            if (!::WinHttpQueryDataAvailable(h, &available)) {
                return step_failed(request, ::GetLastError(), deadline);
            }
            if (available == 0) break;
            const DWORD want = std::min(available, READ_CHUNK);
            if (body.size() + want > request.max_bytes) {
                return std::unexpected(response_too_large_text(request.url));
            }
            const std::size_t old = body.size();
            body.resize(old + want);
            DWORD got = 0;
            if (!::WinHttpReadData(h, body.data() + old, want, &got)) {
                return step_failed(request, ::GetLastError(), deadline);
            }
            body.resize(old + got);
            if (got == 0) break;
            start();
            if (report && request.on_chunk) request.on_chunk(got);
            if (past(deadline)) return failed(request, ERROR_WINHTTP_TIMEOUT);
        }
        start();
        HttpResponse response;
        response.status = static_cast<long>(status);
        response.body = std::move(body);
        return response;
    }
}

}  // namespace norvanta::updater
