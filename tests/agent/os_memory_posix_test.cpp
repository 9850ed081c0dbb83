#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "os/memory.h"

namespace norvanta::os {
namespace {

constexpr std::size_t SIZE = 4u << 20;
constexpr std::size_t PAGE = 4096;

// Rss and Private_Dirty, in KiB, of this process's mappings that overlap [at, at + size).
struct Resident {
    long rss = 0;
    long dirty = 0;
};

Resident resident(const void* at, std::size_t size) {
    const auto begin = reinterpret_cast<std::uintptr_t>(at);
    const auto end = begin + size;
    std::ifstream smaps("/proc/self/smaps");
    Resident found;
    bool inside = false;
    std::string line;
    while (std::getline(smaps, line)) {
        // A mapping's first line starts with its range; its fields start with capitals.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            !std::isupper(static_cast<unsigned char>(line[0]))) {
            const auto dash = line.find('-');
            const std::uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
            const std::uintptr_t stop = std::stoull(line.substr(dash + 1), nullptr, 16);
            inside = start < end && begin < stop;
            continue;
        }
        if (!inside) continue;
        if (line.starts_with("Rss:")) found.rss += std::stol(line.substr(4));
        if (line.starts_with("Private_Dirty:")) found.dirty += std::stol(line.substr(14));
    }
    return found;
}

// Whether the page cache holds the file's pages behind [at, at + size): the pages a run needs
// again come back from there, not from the disk.
std::size_t cached_pages(const void* at, std::size_t size) {
    const auto begin = reinterpret_cast<std::uintptr_t>(at) & ~(PAGE - 1);
    std::vector<unsigned char> cached((size + PAGE - 1) / PAGE + 1);
    if (::mincore(reinterpret_cast<void*>(begin), size, cached.data()) != 0) return 0;
    std::size_t count = 0;
    for (unsigned char page : cached) count += page & 1;
    return count;
}

struct Fixture {
    void* library = nullptr;
    const unsigned char* constants = nullptr;
    unsigned char* data = nullptr;
    unsigned long (*sum)() = nullptr;
};

TEST(PageOutIdleMemory, UnmapsUnchangedLibraryPagesAndKeepsWhatWasWritten) {
    Fixture f;
    f.library = ::dlopen(NORVANTA_PAGE_OUT_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(f.library, nullptr) << ::dlerror();
    f.constants = static_cast<const unsigned char*>(::dlsym(f.library, "page_out_constants"));
    f.data = static_cast<unsigned char*>(::dlsym(f.library, "page_out_data"));
    f.sum = reinterpret_cast<unsigned long (*)()>(::dlsym(f.library, "page_out_constants_sum"));
    ASSERT_TRUE(f.constants && f.data && f.sum);

    const unsigned long sum = f.sum();  // reads a byte of every page of the constants
    EXPECT_EQ(sum, SIZE / PAGE + 'c');
    std::memcpy(f.data, "changed here", 12);
    std::memcpy(f.data + SIZE - 12, "and there...", 12);
    const Resident before = resident(f.constants, SIZE);
    ASSERT_GE(before.rss, static_cast<long>(SIZE / 1024 / 2));
    const long written = resident(f.data, SIZE).dirty;
    ASSERT_GE(written, 8);

    ASSERT_TRUE(page_out_idle_memory());

    EXPECT_LT(resident(f.constants, SIZE).rss, before.rss / 4)
        << "the library's constants stayed mapped";
    // Unmapped from this process, the pages stay in the page cache for the next run.
    EXPECT_GE(cached_pages(f.constants, SIZE), SIZE / PAGE / 2);
    // What this process wrote in the library's data is its own: not a byte is lost.
    EXPECT_EQ(resident(f.data, SIZE).dirty, written);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data), 12), "changed here");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data) + SIZE - 12, 12), "and there...");
    EXPECT_EQ(f.data[SIZE / 2], 0);
    // The code runs again, and the constants come back as they were.
    EXPECT_EQ(f.sum(), sum);
    EXPECT_EQ(f.constants[0], 'c');
    ::dlclose(f.library);
}

}  // namespace
}  // namespace norvanta::os
