// A temporary directory that is removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norvanta::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

// Writes `contents` to `file`, creating missing parent directories. Aborts the test on failure.
void write_file(const std::filesystem::path& file, std::string_view contents);
// The whole contents of `file`, or "" when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& file);

}  // namespace norvanta::test
