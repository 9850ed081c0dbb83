// Private files: a new folder only the user can enter, with one file in it.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "os/error.h"
#include "os/private_file.h"
#include "os/text_win.h"

namespace norvanta::os {
namespace {

namespace fs = std::filesystem;

std::string last_error_text() {
    return system_error_text(static_cast<int>(::GetLastError()));
}

// A security descriptor whose protected list gives this user, and nobody else, full access to
// the folder and whatever is made in it: nothing is inherited from the folder above.
struct LocalFree_ {
    void operator()(void* p) const { ::LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFree_>;

// Null on any failure; the caller then makes no folder at all rather than one with inherited
// rights.
SecurityDescriptor user_only_descriptor() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    // The first call is expected to fail: it only tells the size, which varies because the user's
    // SID is stored behind the structure.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    const bool got =
        size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    if (!got) return nullptr;
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        return nullptr;
    }
    // D:P is an access list that takes nothing from above; the one entry allows (A) full access
    // (FA) to this SID, and OICI passes it on to files and folders made inside.
    std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
        return nullptr;
    }
    // The system allocated the descriptor with LocalAlloc, so the owner returned here frees it
    // with LocalFree.
    return SecurityDescriptor(descriptor);
}

Result<fs::path> make_private_directory(const fs::path& root) {
    SecurityDescriptor descriptor = user_only_descriptor();
    if (!descriptor) return std::unexpected("failed to create temporary directory");
    // This structure only points to the descriptor, which therefore has to live until the folder
    // is made.
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        std::string name = "norvanta-update-";
        // Six characters out of 36 give about 2.2 billion names, so a clash is rare and a hundred
        // attempts are ample.
        for (int i = 0; i < 6; ++i) name.push_back(digits[random() % 36]);
        fs::path dir = root / win::widen(name);
        // Made with its protected list in one step: there is no moment where others may enter.
        if (::CreateDirectoryW(dir.c_str(), &security)) return dir;
        // Only a name already in use is worth another attempt; a missing parent or denied access
        // would fail the same way each time.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return std::unexpected("failed to create temporary directory");
}

}  // namespace

Result<std::filesystem::path> write_private_file(std::string_view bytes, std::string_view file_name,
                                                 const std::filesystem::path& base) {
    std::error_code ec;
    fs::path root = base.empty() ? fs::temp_directory_path(ec) : base;
    if (ec) return std::unexpected("failed to create temporary directory");
    auto dir = make_private_directory(root);
    if (!dir) return std::unexpected(dir.error());
    // Folder parts in the given name are dropped, so the file lands directly in the private
    // folder.
    const fs::path file = *dir / fs::path(win::widen(file_name)).filename();

    // The file is opened without sharing, so it cannot be deleted while its handle is open. Once
    // the file exists, close the handle before calling this, or the folder stays behind.
    auto fail = [&](std::string text) -> Result<std::filesystem::path> {
        fs::remove_all(*dir, ec);
        return std::unexpected(std::move(text));
    };
    // CREATE_NEW refuses a file that already exists. Without security attributes of its own, the
    // file inherits the user-only entry of its folder.
    HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail(last_error_text());
    std::size_t done = 0;
    while (done < bytes.size()) {
        // WriteFile takes a 32-bit count, so large content goes out in pieces of at most 1 GiB:
        // 2.5 GiB takes writes of 1, 1 and 0.5 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 30));
        DWORD n = 0;
        if (!::WriteFile(handle, bytes.data() + done, chunk, &n, nullptr) || n == 0) {
            // Read before CloseHandle, which may replace the thread's last error.
            auto text = last_error_text();
            ::CloseHandle(handle);
            return fail(text);
        }
        done += n;
    }
    const bool flushed = ::FlushFileBuffers(handle) != 0;
    const std::string flush_error = flushed ? std::string() : last_error_text();
    // The handle is closed whether or not the flush worked; if both fail, the flush error is
    // reported, as the earlier one.
    if (!::CloseHandle(handle) && flushed) return fail(last_error_text());
    if (!flushed) return fail(flush_error);
    return file;
}

}  // namespace norvanta::os
