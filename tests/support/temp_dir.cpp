#include "support/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace norvanta::test {

TempDir::TempDir() {
    // A random name that create_directory claims for us alone (it fails on an existing entry),
    // the same on every platform.
    static std::mt19937_64 random{
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    static std::mutex mutex;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t value;
        {
            std::lock_guard lock(mutex);
            value = random();
        }
        std::ostringstream name;
        name << "norvanta-test-" << std::hex << value;
        std::error_code ec;
        if (std::filesystem::create_directory(base / name.str(), ec)) {
            path_ = base / name.str();
            return;
        }
    }
    throw std::runtime_error("could not create a temporary folder in " + base.string());
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& file, std::string_view contents) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("could not write " + file.string());
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace norvanta::test
