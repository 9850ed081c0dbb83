#include "support.h"

#include <sodium.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norvanta::updater::test {

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const std::filesystem::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name) {
    MinisignKey key{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
    const std::string command = std::string(MINISIGN_PROGRAM) + " -G -W -f -p " +
                                quote(key.public_key) + " -s " + quote(key.secret_key) +
                                " >/dev/null 2>&1";
    if (run(command) != 0) throw std::runtime_error("minisign -G failed");
    return key;
}

std::string minisign_signature(const MinisignKey& key, const std::filesystem::path& file,
                               bool legacy) {
    const auto sig = file.string() + ".minisig";
    const std::string command = std::string(MINISIGN_PROGRAM) + " -S " + (legacy ? "-l " : "") +
                                "-s " + quote(key.secret_key) + " -m " + quote(file) + " -x " +
                                quote(sig) + " </dev/null >/dev/null 2>&1";
    if (run(command) != 0) throw std::runtime_error("minisign -S failed");
    return base64(read_file(sig));
}

}  // namespace norvanta::updater::test
