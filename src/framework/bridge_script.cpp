#include "framework/bridge_script.h"

namespace norvanta::framework {

// bridge_page.js, embedded by the build.
extern const std::string_view BRIDGE_PAGE_SCRIPT;

namespace {

std::string replace_once(std::string text, std::string_view mark, std::string_view value) {
    const auto at = text.find(mark);
    if (at != std::string::npos) text.replace(at, mark.size(), value);
    return text;
}

}  // namespace

std::string bridge_user_script(std::string_view post, std::string_view token,
                               std::string_view key) {
    // Token and key first: the post expression is the backend's text and could hold a mark.
    std::string script = replace_once(std::string(BRIDGE_PAGE_SCRIPT), "%TOKEN%", token);
    script = replace_once(std::move(script), "%KEY%", key);
    return replace_once(std::move(script), "%POST%", post);
}

}  // namespace norvanta::framework
