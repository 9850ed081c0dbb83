// Result and error-text types shared by every layer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace norvanta {

// A value or one single-line error text; no exception crosses a layer.
template <class T>
using Result = std::expected<T, std::string>;

// Success or one error text.
using Status = std::expected<void, std::string>;

}  // namespace norvanta

namespace norvanta::os {

// A startup failure ends the process with this code, its text on the error output.
inline constexpr int FATAL_EXIT_CODE = 101;

// The system's message for `code` in the form "{message} (os error {code})",
// e.g. "No such file or directory (os error 2)".
[[nodiscard]] std::string system_error_text(int code);

// system_error_text() of the calling thread's last system error.
[[nodiscard]] std::string last_system_error_text();

// Writes `line` and a line end straight to the process's standard error, unbuffered. A windowed
// program has no console of its own, yet a parent may hand it a file, a pipe or its console as
// standard error; the text goes there. With no standard error at all, nothing is written.
void write_error_line(std::string_view line);

}  // namespace norvanta::os
