/*
 * Supplies the updater tests with file contents, trusted comments, Base64 text and ZIP archives.
 * The functions share no state and pass bytes as strings with an explicit length, so embedded NULs
 * survive the trip from make_zip through write_file and back through read_file. A libzip step that
 * reports failure through make_zip's helper throws std::runtime_error.
 */
#include "support.h"

#include <sodium.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norvanta::updater::test {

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

std::string release_comment(std::string_view version, std::string_view file_name) {
    return "norvanta-label-agent-desktop " + std::string(version) + " " + std::string(file_name);
}

std::string base64(std::string_view bytes) {
    // The encoded length libsodium reports includes the terminating NUL: 3 bytes give 5, cut to 4
    // characters below.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto fail = [](const char* what) {
        throw std::runtime_error(std::string("make_zip: ") + what);
    };
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) fail("no buffer");
    zip_source_keep(buffer);  // read back after the archive is closed
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) fail("cannot open");
    for (const auto& [name, content] : entries) {
        // The final 0 leaves ownership with the caller: libzip neither copies nor frees the
        // content, and reads it only in zip_close, so `entries` must outlive that call.
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        // Without ZIP_FL_OVERWRITE a repeated name is refused, so duplicate entries end in the
        // exception.
        if (source == nullptr ||
            zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            fail("cannot add an entry");
        }
    }
    if (zip_close(archive) != 0) fail("cannot write");
    std::string bytes;
    if (zip_source_open(buffer) != 0) fail("cannot read back");
    char chunk[4096];
    for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) {
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    zip_source_close(buffer);
    // Drops the reference zip_source_keep added; zip_close has already released the archive's own.
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

}  // namespace norvanta::updater::test
