/*
 * Looks for a newer release and downloads it. check_for_update asks the endpoints in order until
 * one delivers a usable manifest, chooses this platform's entry and returns it as an Update only
 * if the version is higher. download_update takes that Update and hands out the bytes only after
 * the signature and the signed comment have both matched. Two small helpers turn configured values
 * into an update policy and an endpoint list. No state is kept here between the calls.
 */
#include "updater/updater.h"

#include <cstdio>

#include "framework/text.h"
#include "updater/http.h"
#include "updater/minisign.h"

namespace norvanta::updater {
namespace {

bool is_secure_endpoint(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = url[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        if (lower != scheme[i]) return false;
    }
    return true;
}

TemplateValues template_values(const UpdaterSettings& settings, std::string_view current_version) {
    return {std::string(current_version), settings.target, settings.arch, settings.bundle_type};
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

}  // namespace

// The first value of the result is true when updates are held back. A setting that is absent
// leaves them on, while one that cannot be read or is not understood turns them off, so a typing
// error cannot enable them.
UpdatePolicy update_policy_from(const Result<std::optional<std::string>>& setting,
                                std::string_view location) {
    const std::string where(location);
    if (!setting) {
        return {true, "Update policy unreadable, updates are off: " + setting.error()};
    }
    if (!*setting) return {false, "Update policy: none set at " + where};
    // Case is ignored but spaces are not: "AUTO" counts as auto, " auto" is an unknown value. The
    // message for an unknown value shows it as it was written.
    const std::string mode = lower_ascii(**setting);
    if (mode == "auto") return {false, "Update policy: auto, from " + where};
    if (mode == "off") return {true, "Update policy: off, from " + where + "; updates are managed"};
    return {true,
            "Update policy: unknown value \"" + **setting + "\" at " + where + "; updates are off"};
}

std::vector<std::string> endpoints_of_build(std::string_view endpoint) {
    // An empty list lets check_for_update answer that updates are not configured. A list holding
    // one empty string would be reported as an insecure endpoint instead.
    if (endpoint.empty()) return {};
    return {std::string(endpoint)};
}

Result<std::optional<Update>> check_for_update(const UpdaterSettings& settings,
                                               std::string_view current_version,
                                               std::chrono::milliseconds timeout) {
    // Not a single request while the machine's policy holds updates back.
    if (settings.managed) return std::unexpected(std::string(UPDATES_MANAGED));
    // A build configured without a release server says so plainly, before any request.
    if (settings.endpoints.empty()) return std::unexpected(std::string(UPDATES_NOT_CONFIGURED));
    // All endpoints are checked before the first request, so one bad entry stops the check even if
    // an earlier one would have answered.
    for (const auto& endpoint : settings.endpoints) {
        if (!is_secure_endpoint(endpoint)) {
            return std::unexpected(
                "The configured updater endpoint must use a secure protocol like `https`.");
        }
    }
    // Parsed ahead of the requests, so an unreadable version of our own costs no network traffic.
    auto current = parse_semver(current_version);
    if (!current) return std::unexpected(current.error());
    const auto values = template_values(settings, current_version);

    // Holds the latest failure text, each one replacing the one before. An unsuccessful status
    // leaves it alone, so if that is all that happened the general text at the end is used.
    std::optional<std::string> remembered;
    std::optional<ReleaseManifest> manifest;
    for (const auto& endpoint : settings.endpoints) {
        HttpRequest request;
        request.url = fill_endpoint_template(endpoint, values);
        request.accept = "application/json";
        request.timeout = timeout;
        request.extra_ca_file = settings.extra_ca_file;
        request.max_bytes = MANIFEST_MAX_BYTES;
        auto response = https_get(request);
        if (!response) {
            // The error is plain text, so the size limit is recognised by comparing it with the
            // text for the same address. It must be built from the filled-in request.url, not from
            // the template.
            const bool too_large = response.error() == response_too_large_text(request.url);
            remembered = too_large ? std::string(MANIFEST_TOO_LARGE) : response.error();
            continue;
        }
        // "No content" means there is no update. It ends the search, and later endpoints are not
        // asked.
        if (response->status == 204) return std::optional<Update>{};
        if (response->status < 200 || response->status >= 300) {
            // The shell keeps no log file: this line on the error output is all there is.
            std::fprintf(stderr,
                         "update endpoint did not respond with a successful status code: %ld "
                         "from %s\n",
                         response->status, url_for_log(request.url).c_str());
            std::fflush(stderr);
            continue;
        }
        auto body = read_manifest_json(response->body, request.url);
        if (!body) {
            remembered = body.error();
            continue;
        }
        auto parsed = parse_manifest(std::move(*body));
        if (!parsed) {
            remembered = parsed.error();
            continue;
        }
        // The first manifest that passes validation is final. A missing platform or an old version
        // in it does not lead on to the next endpoint.
        manifest = std::move(*parsed);
        break;
    }
    if (!manifest) {
        return std::unexpected(
            remembered.value_or("Could not fetch a valid release JSON from the remote"));
    }

    // The platform is chosen before the version decides, so that a manifest without this
    // platform is reported even when it offers nothing newer.
    auto entry = choose_platform(*manifest, platform_keys(values));
    if (!entry) return std::unexpected(entry.error());
    // Only a strictly higher version is offered: with 1.4.0 installed, a manifest for 1.4.0 or
    // 1.3.9 gives an empty result, which is not an error.
    if (compare(manifest->version, *current) != std::strong_ordering::greater) {
        return std::optional<Update>{};
    }
    // The address is checked now, so that a release that could never be downloaded is not
    // offered at all. It is requested in URL syntax only, as a browser would send it.
    const auto encoded = framework::encode_url(entry->url);
    if (!encoded || !is_absolute_https_url(*encoded)) {
        return std::unexpected("The release's download address is not an absolute https URL: " +
                               url_for_log(encoded.value_or(entry->url)));
    }
    // The encoded form replaces the received one, so download_update requests the very address
    // that was checked here and takes the expected file name from it.
    entry->url = *encoded;
    Update update;
    // The text without its leading "v", because download_update compares it character by character
    // with the signed comment.
    update.version = manifest->version_text;
    update.current_version = std::string(current_version);
    update.date = manifest->pub_date;
    update.body = manifest->notes;
    update.raw_json = std::move(manifest->raw);
    update.entry = std::move(*entry);
    return std::optional<Update>(std::move(update));
}

Result<std::string> download_update(const UpdaterSettings& settings, const Update& update,
                                    std::chrono::milliseconds timeout,
                                    const DownloadEvents& events) {
    // Asked again here, since this is a separate call that sends a request of its own.
    if (settings.managed) return std::unexpected(std::string(UPDATES_MANAGED));
    // Decoded before the request, so an unusable key fails without a download.
    auto key = decode_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());

    HttpRequest request;
    request.url = update.entry.url;
    request.accept = "application/octet-stream";
    request.timeout = timeout;
    request.extra_ca_file = settings.extra_ca_file;
    // These two events report the transfer while it runs, before anything has been verified. Only
    // `finished` tells that the checks passed.
    request.on_start = events.started;
    request.on_chunk = events.progress;
    auto response = https_get(request);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status >= 300) {
        return std::unexpected("Download request failed with status: " +
                               std::to_string(response->status));
    }
    // Checks the complete body in memory. On a failure the error is returned and the bytes are
    // dropped with `response`.
    auto comment = verify_minisign(response->body, update.entry.signature, *key);
    if (!comment) return std::unexpected(comment.error());
    // The version shown and compared came from the unsigned manifest; only the signed comment
    // vouches for it.
    if (auto matches = check_release_comment(*comment, update.version, update.entry.url);
        !matches) {
        return std::unexpected(matches.error());
    }
    // Runs after both checks, and a handler that is not set is skipped.
    if (events.finished) events.finished();
    // A member is not moved implicitly on return, so without std::move the whole download would be
    // copied.
    return std::move(response->body);
}

}  // namespace norvanta::updater
