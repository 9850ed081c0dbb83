#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "os/memory.h"

namespace norvanta::os {

namespace {

struct Range {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
};

// What the kernel lists of this process's mappings at one moment: the private mappings of files,
// and the ranges that hold pages this process changed (its own copies, which only swap could
// give back).
struct Snapshot {
    std::vector<Range> file_backed;
    std::vector<Range> changed;
};

Snapshot snapshot() {
    Snapshot found;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Range current;
    bool file_private = false;
    while (std::getline(smaps, line)) {
        if (line.starts_with("Anonymous:")) {
            long kib = 0;
            const char* text = line.data() + 10;
            while (*text == ' ') ++text;
            std::from_chars(text, line.data() + line.size(), kib);
            if (kib != 0) found.changed.push_back(current);
            continue;
        }
        // A mapping's first line: "start-end perms offset dev inode path"; its fields that
        // follow each start with a capitalised name.
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
        const char* text = line.data();
        if (std::from_chars(text, text + dash, current.start, 16).ec != std::errc{} ||
            std::from_chars(text + dash + 1, text + space, current.end, 16).ec != std::errc{}) {
            continue;
        }
        const std::string perms = line.substr(space + 1, 4);
        const auto path = line.find(" /");
        file_private = perms.size() == 4 && perms[3] == 'p' && path != std::string::npos;
        if (file_private) found.file_backed.push_back(current);
    }
    return found;
}

bool overlaps(const std::vector<Range>& ranges, Range r) {
    for (const Range& o : ranges) {
        if (o.start < r.end && r.start < o.end) return true;
    }
    return false;
}

bool inside(const std::vector<Range>& ranges, Range r) {
    for (const Range& o : ranges) {
        if (o.start <= r.start && r.end <= o.end) return true;
    }
    return false;
}

bool has_text_relocations(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
        const auto* entry =
            reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        for (; entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_TEXTREL) return true;
            if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0) return true;
        }
    }
    return false;
}

struct Walk {
    const Snapshot* seen;
    std::uintptr_t page;
};

// Runs with the loader's lock held, so no library comes or goes meanwhile: the ranges it unmaps
// are a loaded library's own, as they were when the snapshot was taken.
int drop_unchanged_segments(dl_phdr_info* info, std::size_t, void* data) {
    const auto* walk = static_cast<const Walk*>(data);
    if (has_text_relocations(info)) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        // Code and constants only: a writable segment (data, and the part made read-only after
        // relocation) holds this process's own values.
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
        const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        Range range{begin & ~(walk->page - 1),
                    (begin + segment.p_memsz + walk->page - 1) & ~(walk->page - 1)};
        if (range.end <= range.start || !inside(walk->seen->file_backed, range) ||
            overlaps(walk->seen->changed, range)) {
            continue;
        }
        ::madvise(reinterpret_cast<void*>(range.start), range.end - range.start, MADV_DONTNEED);
    }
    return 0;
}

}  // namespace

// The pages of a library's code and constants are the file's own: unmapped here they stay in
// the page cache, which the kernel empties whenever memory is wanted, and the next run maps
// them again from there without reading the disk.
Status page_out_idle_memory() {
    const Snapshot seen = snapshot();
    if (seen.file_backed.empty()) {
        return std::unexpected(std::string("/proc/self/smaps cannot be read"));
    }
    Walk walk{&seen, static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE))};
    ::dl_iterate_phdr(drop_unchanged_segments, &walk);
    return {};
}

}  // namespace norvanta::os
