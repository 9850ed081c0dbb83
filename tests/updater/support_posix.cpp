// The fixtures that run programs: sh, and the real minisign program for keys and signatures.
#include <stdlib.h>
#include <sys/wait.h>

#include <stdexcept>

#include "support.h"

namespace norvanta::updater::test {

// Returns -1 when the shell did not exit normally, which callers comparing with 0 treat as failure
// too.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const std::filesystem::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so this closes the quote, adds an
            // escaped one and reopens: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Passes -W so that no password is asked for, and -f so that an existing pair of the same name is
// overwritten. Throws if minisign exits with anything but 0.
MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name) {
    MinisignKey key{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
    const std::string command = std::string(MINISIGN_PROGRAM) + " -G -W -f -p " +
                                quote(key.public_key) + " -s " + quote(key.secret_key) +
                                " >/dev/null 2>&1";
    if (run(command) != 0) throw std::runtime_error("minisign -G failed");
    return key;
}

std::string minisign_signature(const MinisignKey& key, const std::filesystem::path& file,
                               bool legacy, const std::string& comment) {
    const auto sig = file.string() + ".minisig";
    // An empty comment leaves out -t altogether, since passing an empty argument would replace
    // minisign's default. Input comes from /dev/null, so a prompt on standard input meets end of
    // file instead of waiting.
    const std::string command = std::string(MINISIGN_PROGRAM) + " -S " + (legacy ? "-l " : "") +
                                "-s " + quote(key.secret_key) + " -m " + quote(file) + " -x " +
                                quote(sig) + (comment.empty() ? "" : " -t " + quote(comment)) +
                                " </dev/null >/dev/null 2>&1";
    if (run(command) != 0) throw std::runtime_error("minisign -S failed");
    return base64(read_file(sig));
}

}  // namespace norvanta::updater::test
