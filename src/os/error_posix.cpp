/*
 * Builds error texts from errno values and writes lines to standard error, resuming after short or
 * interrupted writes.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "os/error.h"

namespace norvanta::os {

std::string system_error_text(int code) {
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not point into `buffer`.
    const char* message = ::strerror_r(code, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_system_error_text() {
    // A later call can overwrite errno, so call this straight after the failure.
    return system_error_text(errno);
}

void write_error_line(std::string_view line) {
    // Joined with its newline so that one write can carry both.
    std::string text(line);
    text.push_back('\n');
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // Any other failure silently drops the rest.
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace norvanta::os
