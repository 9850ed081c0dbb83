// The parts of the updater's HTTP client that every platform shares.
#include "updater/http.h"

namespace norvanta::updater {

std::string updater_user_agent() {
    return "norvanta-updater/1";
}

std::string request_failed_text(std::string_view url, std::string_view detail) {
    return "error sending request for url (" + std::string(url) + "): " + std::string(detail);
}

std::string response_too_large_text(std::string_view url) {
    return "the response from " + std::string(url) + " is too large";
}

}  // namespace norvanta::updater
