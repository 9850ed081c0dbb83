/*
 * Answers two separate questions for the updater: which update mode the administrator has set in
 * the registry, and whether this user could install for everyone. The policy has three outcomes
 * that callers must keep apart: no policy, a text, or a reason why the policy that is there could
 * not be read. The second question has only yes or no, and what cannot be found out counts as no.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "os/policy.h"
#include "os/text_win.h"

namespace norvanta::os {
namespace {

constexpr wchar_t POLICY_KEY[] = L"Software\\Policies\\Norvanta\\Labels Agent";
constexpr wchar_t POLICY_VALUE[] = L"UpdateMode";

// Only an enabled group counts as membership. The filtered token of an administrator carries the
// group for denial only and gives false here, which is why the caller looks at the elevation type
// first. A null token means the identity of the calling thread; a token passed instead would have
// to be an impersonation token.
bool member_of_administrators(HANDLE token) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                    0, 0, 0, 0, 0, &administrators)) {
        return false;
    }
    BOOL member = FALSE;
    const bool checked = ::CheckTokenMembership(token, administrators, &member) != 0;
    ::FreeSid(administrators);
    return checked && member != FALSE;
}

}  // namespace

std::string update_policy_location() {
    return "HKLM\\Software\\Policies\\Norvanta\\Labels Agent (UpdateMode)";
}

Result<std::optional<std::string>> read_update_policy() {
    // Policies live in the 64-bit view, which Group Policy writes.
    HKEY key = nullptr;
    LSTATUS rc =
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, POLICY_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    // A missing key is the normal case of a computer without a policy. Any other failure, such as
    // denied access, is reported, so that it is not mistaken for "no policy".
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) {
        return std::unexpected(update_policy_location() + ": " +
                               system_error_text(static_cast<int>(rc)));
    }
    DWORD type = 0;
    DWORD size = 0;
    // Asked without a buffer, the call gives only the type and the size in bytes; the second call
    // below fetches the text.
    rc = ::RegQueryValueExW(key, POLICY_VALUE, nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) {
        ::RegCloseKey(key);
        return std::nullopt;
    }
    // An expandable text is accepted too, but its %NAME% parts are returned as written.
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        ::RegCloseKey(key);
        return std::unexpected(update_policy_location() + ": " +
                               (rc != ERROR_SUCCESS ? system_error_text(static_cast<int>(rc))
                                                    : std::string("not a text value")));
    }
    // One element more than the data needs: "auto" stored with its zero is 10 bytes, so the buffer
    // has 6 elements and the call may fill 5.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
    rc = ::RegQueryValueExW(key, POLICY_VALUE, nullptr, &type,
                            reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    ::RegCloseKey(key);
    // A value that grew between the two calls ends here with an error instead of a shortened text.
    if (rc != ERROR_SUCCESS) {
        return std::unexpected(update_policy_location() + ": " +
                               system_error_text(static_cast<int>(rc)));
    }
    // The stored text may or may not end with its terminating zero.
    std::wstring value(buffer.data(), bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return win::narrow(value);
}

bool user_can_install_for_all_users() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION_TYPE elevation{};
    DWORD size = 0;
    bool can = false;
    if (::GetTokenInformation(token, TokenElevationType, &elevation, sizeof(elevation), &size)) {
        if (elevation == TokenElevationTypeFull) {
            can = true;
        } else if (elevation == TokenElevationTypeLimited) {
            // An administrator running with a filtered token: the elevation prompt asks them.
            can = true;
        }
    }
    // No split token (UAC off, or a standard user): the token's own membership decides.
    if (!can) can = member_of_administrators(nullptr);
    ::CloseHandle(token);
    return can;
}

}  // namespace norvanta::os
