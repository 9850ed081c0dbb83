// The minisign fixtures on Windows: no minisign program runs here, so the build made keys and
// signatures with the real one on the build host (make_minisign_fixtures.sh), for the payload
// the tests sign. These functions hand them out as the POSIX ones make them.
#include <stdexcept>

#include "support.h"

namespace norvanta::updater::test {
namespace {

std::string utf8(const std::filesystem::path& p) {
    const auto text = p.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path fixtures() {
    const std::string_view dir = MINISIGN_FIXTURES;
    return std::filesystem::path(std::u8string(dir.begin(), dir.end()));
}

void copy_fixture(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!std::filesystem::exists(from)) {
        throw std::runtime_error("no minisign fixture " + utf8(from));
    }
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name) {
    MinisignKey key{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
    copy_fixture(fixtures() / (std::string(name) + ".pub"), key.public_key);
    return key;
}

std::string minisign_signature(const MinisignKey& key, const std::filesystem::path& file,
                               bool legacy, const std::string& comment) {
    const std::string name = utf8(key.public_key.stem());
    if (comment != FIXTURE_COMMENT) {
        throw std::runtime_error("the build signed with no other comment than " + FIXTURE_COMMENT);
    }
    if (read_file(file) != read_file(fixtures() / "payload")) {
        throw std::runtime_error("the build signed another payload than " + utf8(file));
    }
    auto sig = file;
    sig += ".minisig";
    copy_fixture(fixtures() / (name + (legacy ? ".legacy" : "") + ".minisig"), sig);
    return base64(read_file(sig));
}

}  // namespace norvanta::updater::test
