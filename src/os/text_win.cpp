/*
 * Converts text between UTF-8 and UTF-16 in two passes, the first to measure and the second to
 * fill a string of that size, and quotes arguments for a command line. The quoting only appends:
 * the separator between arguments is left to the caller.
 */
#include "os/text_win.h"

#include <windows.h>

namespace norvanta::os::win {

std::wstring widen(std::string_view text) {
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

void append_quoted_argument(std::wstring& command_line, std::wstring_view argument) {
    // An empty argument needs quotes as well, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        command_line.append(argument);
        return;
    }
    command_line.push_back(L'"');
    for (std::size_t i = 0;; ++i) {
        // Backslashes are special only before a quote, so a run is counted first and written once
        // the next character is known.
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            // Backslashes before the closing quote are doubled so that they stay literal.
            command_line.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            // One backslash before a quote becomes three: two for the literal backslash, one to
            // escape the quote.
            command_line.append(backslashes * 2 + 1, L'\\');
            command_line.push_back(L'"');
        } else {
            command_line.append(backslashes, L'\\');
            command_line.push_back(argument[i]);
        }
    }
    command_line.push_back(L'"');
}

}  // namespace norvanta::os::win
