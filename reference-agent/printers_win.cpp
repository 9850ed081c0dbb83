// The printers of the Windows print spooler.
#include <windows.h>
// After windows.h:
#include <winspool.h>

#include <algorithm>
#include <string>
#include <vector>

#include "printers.h"

namespace norvanta::refagent {
namespace {

// Converts in two calls, the first one only measuring. The length -1 makes the size include the
// terminator: "AB" gives 3, and the string is cut back to 2.
std::string utf8(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') return {};
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size) - 1);  // the terminator
    return out;
}

// The status is a set of bits that can be combined, so the order of the tests ranks them: a
// printer both paused and offline is "offline". Other bits alone give an empty, unknown status.
std::string status_text(DWORD status) {
    if (status & (PRINTER_STATUS_OFFLINE | PRINTER_STATUS_NOT_AVAILABLE)) return "offline";
    if (status & (PRINTER_STATUS_PAUSED | PRINTER_STATUS_ERROR | PRINTER_STATUS_PAPER_JAM |
                  PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_USER_INTERVENTION)) {
        return "stopped";
    }
    if (status & PRINTER_STATUS_PRINTING) return "printing";
    return status == 0 ? "idle" : "";
}

std::string default_printer() {
    DWORD size = 0;
    ::GetDefaultPrinterW(nullptr, &size);
    // The first call only reports the size needed, terminator included; zero means there is no
    // name to fetch.
    if (size == 0) return {};
    std::wstring name(size, L'\0');
    if (!::GetDefaultPrinterW(name.data(), &size)) return {};
    return utf8(name.c_str());
}

}  // namespace

std::optional<std::vector<Printer>> query_system_printers(const std::string&,
                                                          std::chrono::milliseconds) {
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD count = 0;
    ::EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count);
    // The entries and the strings they point to both lie in this buffer, so it must live until the
    // loop has copied the names.
    std::vector<BYTE> buffer(needed);
    if (needed > 0 && !::EnumPrintersW(flags, nullptr, 2, buffer.data(), needed, &needed, &count)) {
        return std::nullopt;
    }
    // Nothing to enumerate is an empty answer, not a failure.
    if (needed == 0) count = 0;
    const auto* entries = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    std::vector<Printer> printers;
    for (DWORD i = 0; i < count; ++i) {
        Printer printer;
        printer.name = utf8(entries[i].pPrinterName);
        if (printer.name.empty()) continue;
        printer.active = (entries[i].Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) == 0;
        printer.status = status_text(entries[i].Status);
        printers.push_back(std::move(printer));
    }
    // The default printer leads the list, as Windows' own printer lists show it.
    const std::string preferred = default_printer();
    // The other printers keep their order. Without a default, `preferred` is empty and matches
    // nothing, since nameless printers were skipped.
    std::stable_partition(printers.begin(), printers.end(),
                          [&](const Printer& p) { return p.name == preferred; });
    return printers;
}

}  // namespace norvanta::refagent
