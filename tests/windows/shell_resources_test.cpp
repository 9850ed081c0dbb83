// The built shell read back as Windows reads it: the version record through the version API,
// the application manifest and the icon group through the resource API, and the image header
// that makes it a windowed program with a 1 MiB main-thread stack.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace norvanta {
namespace {

namespace fs = std::filesystem;

// The build's shell, or another shell of this build (the one of installer kind "msi") named by
// NORVANTA_SHELL_UNDER_TEST.
fs::path shell() {
    const char* other = std::getenv("NORVANTA_SHELL_UNDER_TEST");
    // A variable that is set but empty counts as unset, so the compiled-in path applies then too.
    // The result is absolute because it goes to the loader and to the version calls, which should
    // not depend on a search for a bare name.
    return fs::absolute(fs::u8path(other != nullptr && *other != 0 ? other : NORVANTA_SHELL_EXE));
}

// Converts in two passes: the first call only measures, the second fills a string of exactly that
// size.
std::string utf8(std::wstring_view wide) {
    // WideCharToMultiByte fails on a length of 0, so an empty view is answered before it is
    // called.
    if (wide.empty()) return {};
    // The length is passed explicitly because a view need not end in a null. For the same reason
    // the returned size counts no terminator, and the string needs no trimming.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                          nullptr, nullptr);
    return out;
}

// A file that cannot be opened gives an empty vector, not an error. Callers therefore check the
// size before they copy any header out of the bytes.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program's resources, loaded as data: nothing of it runs.
class ShellResources : public ::testing::Test {
  protected:
    void SetUp() override {
        module_ = ::LoadLibraryExW(shell().c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        // A fatal failure here keeps the test body from running, but TearDown still runs, which is
        // why it checks for a null module.
        ASSERT_NE(module_, nullptr) << shell().string() << ": " << ::GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) ::FreeLibrary(module_);
    }

    // The bytes of one resource, empty when it is missing.
    std::vector<std::uint8_t> resource(LPCWSTR type, LPCWSTR name) const {
        // FindResourceW takes the name before the type, the reverse of this helper's own
        // parameters.
        HRSRC found = ::FindResourceW(module_, name, type);
        if (found == nullptr) return {};
        HGLOBAL loaded = ::LoadResource(module_, found);
        const auto* data = static_cast<const std::uint8_t*>(::LockResource(loaded));
        if (data == nullptr) return {};
        // The pointer leads into the mapped module, so the bytes are copied out and stay valid
        // after FreeLibrary. The resource handle itself needs no release.
        return {data, data + ::SizeofResource(module_, found)};
    }

    HMODULE module_ = nullptr;
};

TEST_F(ShellResources, VersionRecordStrings) {
    const std::wstring file = shell().native();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    ASSERT_GT(size, 0u) << ::GetLastError();
    std::vector<std::uint8_t> record(size);
    ASSERT_TRUE(::GetFileVersionInfoW(file.c_str(), 0, size, record.data()));

    // The strings are looked up under the language and code page the record itself names.
    struct Translation {
        WORD language;
        WORD code_page;
    }* translations = nullptr;
    UINT length = 0;
    // The query returns a pointer into the record and copies nothing, so the record must outlive
    // each pointer obtained this way.
    ASSERT_TRUE(::VerQueryValueW(record.data(), L"\\VarFileInfo\\Translation",
                                 reinterpret_cast<void**>(&translations), &length));
    // One pair is two WORDs, 4 bytes. A record listing a second language would give 8 and fail
    // here.
    ASSERT_EQ(length, sizeof(Translation));
    EXPECT_EQ(translations->language, 0x0409);
    EXPECT_EQ(translations->code_page, 1200);
    wchar_t block[64];
    // The padding to four hex digits is part of the key: 0x0409 and 1200 (0x04b0) give
    // \StringFileInfo\040904b0\, while an unpadded 409 would find nothing. The values come from
    // the record, so the strings are still looked up when the two expectations above fail.
    swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translations->language,
             translations->code_page);

    struct Row {
        const wchar_t* name;
        const char* value;
    };
    const Row rows[] = {
        {L"CompanyName", "norvanta"},
        {L"FileDescription", "Norvanta Labels Agent"},
        {L"ProductName", "Norvanta Labels Agent"},
        {L"FileVersion", NORVANTA_APP_VERSION},
        {L"ProductVersion", NORVANTA_APP_VERSION},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(utf8(row.name));
        wchar_t* value = nullptr;
        UINT chars = 0;
        ASSERT_TRUE(::VerQueryValueW(record.data(), (std::wstring(block) + row.name).c_str(),
                                     reinterpret_cast<void**>(&value), &chars));
        // The length counts the terminating null.
        EXPECT_EQ(utf8(std::wstring_view(value, wcsnlen(value, chars))), row.value);
    }
}

TEST_F(ShellResources, VersionRecordNumbers) {
    const std::wstring file = shell().native();
    DWORD ignored = 0;
    // The size call returns 0 on failure, which leaves the vector empty for the next assertion to
    // catch.
    std::vector<std::uint8_t> record(::GetFileVersionInfoSizeW(file.c_str(), &ignored));
    ASSERT_FALSE(record.empty());
    ASSERT_TRUE(
        ::GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(record.size()), record.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each DWORD packs two 16-bit parts, the higher part first. Version 2.5.7 gives 0x00020005
    // here and 0x00070000 below, so the fourth part of the version must be 0.
    const DWORD ms = (NORVANTA_APP_VERSION_MAJOR << 16) | NORVANTA_APP_VERSION_MINOR;
    const DWORD ls = static_cast<DWORD>(NORVANTA_APP_VERSION_PATCH) << 16;
    EXPECT_EQ(fixed->dwFileVersionMS, ms);
    EXPECT_EQ(fixed->dwFileVersionLS, ls);
    EXPECT_EQ(fixed->dwProductVersionMS, ms);
    EXPECT_EQ(fixed->dwProductVersionLS, ls);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(ShellResources, ManifestAsksForCommonControls6PerMonitorV2AndWindows10) {
    // Resource 1 is the place where Windows looks for the manifest of an executable.
    const auto bytes = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(bytes.empty()) << "no application manifest (resource 1)";
    std::string manifest(bytes.begin(), bytes.end());
    // Attribute order and spacing are the author's; compare without the layout.
    std::string flat;
    // This also removes the blanks between a tag and its attributes, so the patterns below are
    // written without them: a supportedOS tag followed by its Id reads supportedOSId.
    for (char c : manifest) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') flat.push_back(c);
    }
    const auto controls = flat.find("name=\"Microsoft.Windows.Common-Controls\"");
    ASSERT_NE(controls, std::string::npos) << manifest;
    // Widens the match to its whole element, from the nearest '<' before it to the next '>' after
    // it. Version and key token are then looked for in that element alone, so the program's own
    // assemblyIdentity cannot satisfy them.
    const auto element_start = flat.rfind('<', controls);
    const auto element_end = flat.find('>', controls);
    const std::string identity = flat.substr(element_start, element_end - element_start);
    EXPECT_TRUE(identity.starts_with("<assemblyIdentity")) << identity;
    EXPECT_NE(identity.find("version=\"6.0.0.0\""), std::string::npos) << identity;
    EXPECT_NE(identity.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos) << identity;
    EXPECT_NE(flat.find("<dependentAssembly>"), std::string::npos) << manifest;
    // This pattern ties the value to the end of its element and the next one to the end of the
    // opening tag. Together they accept PerMonitorV2 only as the sole value, not as one entry of a
    // list.
    EXPECT_NE(flat.find(">PerMonitorV2</dpiAwareness>"), std::string::npos) << manifest;
    EXPECT_NE(flat.find("SMI/2016/WindowsSettings\">PerMonitorV2"), std::string::npos) << manifest;
    // Without it Windows 10 and 11 run the program in the compatibility mode of Windows 8 (the
    // version calls lie, some newer behaviour is withheld).
    EXPECT_NE(flat.find("<compatibilityxmlns=\"urn:schemas-microsoft-com:compatibility.v1\">"
                        "<application>"),
              std::string::npos)
        << manifest;
    EXPECT_NE(flat.find("<supportedOSId=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"),
              std::string::npos)
        << manifest;
}

#pragma pack(push, 2)
struct IconDirectory {
    WORD reserved;
    WORD type;  // 1: icons
    WORD count;
};
// The 2-byte packing matters here: the fields add up to 14 bytes, and default alignment would pad
// the struct to 16, shifting each entry after the first.
struct GroupIconEntry {
    BYTE width;  // 0: 256
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    WORD id;  // of the RT_ICON resource
};
// The first 12 bytes match the group's entry. The file then has a 4-byte offset where the group
// has a 2-byte resource id, making 16 bytes.
struct FileIconEntry {
    BYTE width;
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    // Counted from the start of the file, not from the end of the directory.
    DWORD offset;
};
#pragma pack(pop)

TEST_F(ShellResources, IconGroup32512HoldsEveryImageOfTheIconFile) {
    const auto group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(32512));
    ASSERT_GE(group.size(), sizeof(IconDirectory)) << "no icon group 32512";
    IconDirectory directory;
    // Copied instead of cast, since a byte buffer promises no alignment for the struct.
    std::memcpy(&directory, group.data(), sizeof directory);
    EXPECT_EQ(directory.type, 1);
    // The group holds nothing but its directory, so the size must match exactly: three images give
    // 6 + 3 * 14 = 48 bytes.
    ASSERT_EQ(group.size(), sizeof(IconDirectory) + directory.count * sizeof(GroupIconEntry));

    const auto file = file_bytes(fs::u8path(NORVANTA_ICON_FILE));
    ASSERT_GE(file.size(), sizeof(IconDirectory));
    IconDirectory file_directory;
    std::memcpy(&file_directory, file.data(), sizeof file_directory);
    // The loop below uses one index for both directories, so the counts must agree first, and the
    // images must come in the same order.
    ASSERT_EQ(directory.count, file_directory.count);
    // Only a lower bound, because the image data follows the entries in the file.
    ASSERT_GE(file.size(), sizeof(IconDirectory) + file_directory.count * sizeof(FileIconEntry));

    bool has_256 = false;
    for (WORD i = 0; i < directory.count; ++i) {
        GroupIconEntry entry;
        std::memcpy(&entry, group.data() + sizeof(IconDirectory) + i * sizeof entry, sizeof entry);
        FileIconEntry expected;
        std::memcpy(&expected, file.data() + sizeof(IconDirectory) + i * sizeof expected,
                    sizeof expected);
        const int size = entry.width == 0 ? 256 : entry.width;
        SCOPED_TRACE(size);
        has_256 = has_256 || size == 256;
        EXPECT_EQ(entry.width, expected.width);
        EXPECT_EQ(entry.height, expected.height);
        EXPECT_EQ(entry.bit_count, expected.bit_count);
        EXPECT_EQ(entry.bytes, expected.bytes);
        // The image itself is there, byte for byte the file's.
        const auto image = resource(RT_ICON, MAKEINTRESOURCEW(entry.id));
        // A missing image resource comes back empty and shows up here as a size mismatch.
        ASSERT_EQ(image.size(), entry.bytes);
        ASSERT_LE(expected.offset + expected.bytes, file.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin() + expected.offset));
    }
    EXPECT_TRUE(has_256);
}

TEST(ShellImage, WindowedProgramWithA1MiBMainThreadStack) {
    // The headers are read from the file's raw bytes, without loading the program. The DOS header
    // at offset 0 holds in e_lfanew the offset of the NT headers.
    const auto bytes = file_bytes(shell());
    ASSERT_GE(bytes.size(), sizeof(IMAGE_DOS_HEADER));
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, bytes.data(), sizeof dos);
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    // The whole NT header block must lie inside the file before it is copied out.
    ASSERT_GE(bytes.size(), static_cast<std::size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64));
    IMAGE_NT_HEADERS64 nt;
    std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof nt);
    ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    // The struct assumes the 64-bit layout. The magic confirms it before the stack size is read, a
    // field that is narrower in a 32-bit header.
    ASSERT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    // With this subsystem Windows opens no console window for the program.
    EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    // The main thread takes its stack reserve from this field, as do threads created without a
    // size of their own.
    EXPECT_EQ(nt.OptionalHeader.SizeOfStackReserve, 1024u * 1024u);
}

}  // namespace
}  // namespace norvanta
