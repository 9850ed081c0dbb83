// UTF-8 and UTF-16 conversions for the wide-character Windows API. Narrow strings in this program
// are always UTF-8; Windows' narrow ("ANSI") calls would read them in the user's code page, so
// every call that takes text goes through the wide form.
#pragma once

#include <string>
#include <string_view>

namespace norvanta::os::win {

// Invalid UTF-8 sequences become U+FFFD.
[[nodiscard]] std::wstring widen(std::string_view text);
// Unpaired surrogates become U+FFFD.
[[nodiscard]] std::string narrow(std::wstring_view text);

// Quotes one argument so that the C runtime's command-line parser (CommandLineToArgvW's rules)
// gives it back unchanged.
void append_quoted_argument(std::wstring& command_line, std::wstring_view argument);

}  // namespace norvanta::os::win
