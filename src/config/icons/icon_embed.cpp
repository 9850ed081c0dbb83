// Build-time tool: turns the application's .ico file into the square RGBA image the program
// carries, as a C++ source file, and into a PNG for the desktop's icon theme.
//
//   icon_embed <icon.ico> <size> <out.cpp> <out.png>
//
// An .ico holds several images. Newer icons store their large images as embedded PNG, which
// GdkPixbuf's .ico loader skips, so the tool reads the icon directory itself, takes the
// entry closest to <size> (larger ones first), and hands that entry's bytes to GdkPixbuf:
// PNG data as PNG, bitmap data wrapped as a one-entry .ico.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

struct IconEntry {
    int width = 0;
    int height = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
    std::size_t index = 0;
};

std::uint16_t read_u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t read_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void put_u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xff));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

// The directory of an .ico file, or an error text.
std::optional<std::vector<IconEntry>> read_directory(const std::vector<std::uint8_t>& file,
                                                     std::string& error) {
    if (file.size() < 6 || read_u16(file, 0) != 0 || read_u16(file, 2) != 1) {
        error = "not an .ico file";
        return std::nullopt;
    }
    const std::size_t count = read_u16(file, 4);
    if (count == 0 || file.size() < 6 + 16 * count) {
        error = "truncated icon directory";
        return std::nullopt;
    }
    std::vector<IconEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 6 + 16 * i;
        IconEntry e;
        e.width = file[at] == 0 ? 256 : file[at];
        e.height = file[at + 1] == 0 ? 256 : file[at + 1];
        e.size = read_u32(file, at + 8);
        e.offset = read_u32(file, at + 12);
        e.index = i;
        if (e.size == 0 || e.offset > file.size() || e.size > file.size() - e.offset) {
            error = "icon entry " + std::to_string(i) + " lies outside the file";
            return std::nullopt;
        }
        entries.push_back(e);
    }
    return entries;
}

// The best source for a size x size image: an exact match, else the smallest larger one,
// else the largest.
const IconEntry& pick(const std::vector<IconEntry>& entries, int size) {
    const IconEntry* best = &entries.front();
    auto score = [size](const IconEntry& e) {
        const int side = std::max(e.width, e.height);
        return side >= size ? side - size : 100000 + (size - side);
    };
    for (const auto& e : entries) {
        if (score(e) < score(*best)) best = &e;
    }
    return *best;
}

GdkPixbuf* load_entry(const std::vector<std::uint8_t>& file, const IconEntry& entry,
                      std::string& error) {
    static constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const std::uint8_t* data = file.data() + entry.offset;
    const bool png = entry.size >= sizeof kPngSignature &&
                     std::equal(std::begin(kPngSignature), std::end(kPngSignature), data);
    std::vector<std::uint8_t> bytes;
    if (png) {
        bytes.assign(data, data + entry.size);
    } else {
        // A bitmap entry: give the loader a one-entry icon file around it, with the entry's
        // own directory record and the data right after the directory.
        put_u16(bytes, 0);
        put_u16(bytes, 1);
        put_u16(bytes, 1);
        const auto record = file.begin() + static_cast<std::ptrdiff_t>(6 + 16 * entry.index);
        bytes.insert(bytes.end(), record, record + 12);
        put_u32(bytes, 6 + 16);
        bytes.insert(bytes.end(), data, data + entry.size);
    }
    GError* gerror = nullptr;
    GdkPixbufLoader* loader = png ? gdk_pixbuf_loader_new_with_type("png", &gerror)
                                  : gdk_pixbuf_loader_new_with_type("ico", &gerror);
    if (loader == nullptr) {
        error = gerror->message;
        g_error_free(gerror);
        return nullptr;
    }
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &gerror) &&
        gdk_pixbuf_loader_close(loader, &gerror)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf != nullptr) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (gerror != nullptr) {
        error = gerror->message;
        g_error_free(gerror);
    } else if (pixbuf == nullptr) {
        error = "the icon entry holds no image";
    }
    g_object_unref(loader);
    return pixbuf;
}

bool write_source(const char* path, const std::vector<std::uint8_t>& rgba, int size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "// Generated from icons/icon.ico at build time. Do not edit.\n"
        << "#include \"config/icon.h\"\n\n"
        << "namespace norvanta::config {\nnamespace {\n\n"
        << "static_assert(APP_ICON_SIZE == " << size << ");\n"
        << "// A string literal keeps the compiler fast on this many bytes.\n"
        << "const unsigned char kAppIconRgba[" << rgba.size() + 1 << "] =\n";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string line;
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        if (i % 32 == 0) line = "    \"";
        line += "\\x";
        line += kHex[rgba[i] >> 4];
        line += kHex[rgba[i] & 15];
        if (i % 32 == 31 || i + 1 == rgba.size()) {
            line += "\"\n";
            out << line;
        }
    }
    out << "    ;\n\n}  // namespace\n\n"
        << "std::span<const std::uint8_t> app_icon_rgba() {\n"
        << "    return {kAppIconRgba, " << rgba.size() << "};\n}\n\n"
        << "}  // namespace norvanta::config\n";
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: icon_embed <icon.ico> <size> <out.cpp> <out.png>\n");
        return 2;
    }
    const int size = std::atoi(argv[2]);
    if (size <= 0 || size > 1024) {
        std::fprintf(stderr, "icon_embed: bad size %s\n", argv[2]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "icon_embed: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
    std::string error;
    const auto entries = read_directory(file, error);
    if (!entries) {
        std::fprintf(stderr, "icon_embed: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    const IconEntry& entry = pick(*entries, size);
    GdkPixbuf* loaded = load_entry(file, entry, error);
    if (loaded == nullptr) {
        std::fprintf(stderr, "icon_embed: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    GdkPixbuf* rgba_pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    GdkPixbuf* scaled = rgba_pixbuf;
    if (gdk_pixbuf_get_width(rgba_pixbuf) != size || gdk_pixbuf_get_height(rgba_pixbuf) != size) {
        scaled = gdk_pixbuf_scale_simple(rgba_pixbuf, size, size, GDK_INTERP_HYPER);
        g_object_unref(rgba_pixbuf);
    }
    // Copy row by row: a pixbuf's rows may be padded.
    const int stride = gdk_pixbuf_get_rowstride(scaled);
    const guchar* pixels = gdk_pixbuf_read_pixels(scaled);
    std::vector<std::uint8_t> rgba;
    rgba.reserve(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        rgba.insert(rgba.end(), row, row + static_cast<std::ptrdiff_t>(size) * 4);
    }
    GError* gerror = nullptr;
    const bool png_ok = gdk_pixbuf_save(scaled, argv[4], "png", &gerror, nullptr);
    g_object_unref(scaled);
    if (!png_ok) {
        std::fprintf(stderr, "icon_embed: %s: %s\n", argv[4], gerror->message);
        g_error_free(gerror);
        return 1;
    }
    if (!write_source(argv[3], rgba, size)) {
        std::fprintf(stderr, "icon_embed: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
