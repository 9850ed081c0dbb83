/*
 * Checks the file operations behind real_file_system(), along with append_to_file and
 * system_error_text, against the real disk. Each file test builds its entries in a TempDir, calls
 * the operation, then reads the result back through the test helpers or plain system calls instead
 * of trusting the code under test. Failures are mostly compared by their full text, message and
 * number, so these tests depend on Linux errno values. Much of the checking is about what must not
 * change: an old destination, the target of a link, the number of entries in a directory.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "os/files.h"
#include "support/temp_dir.h"

namespace norvanta::os {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

FileSystem& real = real_file_system();

// Follows links, and the mask drops the file type bits but keeps setuid, setgid and sticky. If
// stat fails, the expectation is recorded and the zeroed struct yields 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Counts direct children only; the iterator skips "." and ".." by itself, so an empty directory
// gives 0.
int entries_in(const fs::path& dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(SystemErrorText, HasTheMessageAndTheCode) {
    EXPECT_EQ(system_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(system_error_text(13), "Permission denied (os error 13)");
}

TEST(Files, ExistsSeesEveryKindOfEntry) {
    TempDir dir;
    test::write_file(dir / "file", "x");
    fs::create_directory(dir / "dir");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_TRUE(real.exists(dir / "file"));
    EXPECT_TRUE(real.exists(dir / "dir"));
    // The entry itself counts here: following the link, as std::filesystem::exists does, would
    // report false.
    EXPECT_TRUE(real.exists(dir / "dangling"));
    EXPECT_FALSE(real.exists(dir / "missing"));

    EXPECT_TRUE(real.is_regular_file(dir / "file"));
    EXPECT_FALSE(real.is_regular_file(dir / "dir"));
    EXPECT_FALSE(real.is_regular_file(dir / "dangling"));
    fs::create_symlink(dir / "file", dir / "link");
    // Unlike exists, this question is answered for the link's target, which is why the dangling
    // link above is not a regular file and this one is.
    EXPECT_TRUE(real.is_regular_file(dir / "link"));
}

TEST(Files, CopyReplacesAndKeepsTheMode) {
    TempDir dir;
    test::write_file(dir / "agent", "#!/bin/sh\nexit 0\n");
    ::chmod((dir / "agent").c_str(), 0750);
    // The old file is longer and has another mode, so a copy that overwrote it without truncating,
    // or kept 0600, would be caught below.
    test::write_file(dir / "out" / "agent", "old contents that are longer than the new ones");
    ::chmod((dir / "out" / "agent").c_str(), 0600);

    ASSERT_TRUE(real.copy_file_replace(dir / "agent", dir / "out" / "agent"));
    EXPECT_EQ(test::read_file(dir / "out" / "agent"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(mode_of(dir / "out" / "agent"), 0750u);
    EXPECT_EQ(entries_in(dir / "out"), 1) << "no temporary file may stay behind";
}

TEST(Files, CopyOfALargeFileIsWhole) {
    TempDir dir;
    // 3 MiB plus 17 bytes, 3145745 in all, so copying in power-of-two blocks has to handle a short
    // last one.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    // The i / 7 term stretches the pattern's period from 256 to 1792 bytes. That does not divide
    // 4096, so a 4096-byte block written again in place of the next one would differ from the
    // source.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 7);
    test::write_file(dir / "big", data);
    ASSERT_TRUE(real.copy_file_replace(dir / "big", dir / "copy"));
    EXPECT_EQ(test::read_file(dir / "copy"), data);
}

TEST(Files, FailedCopyLeavesTheDestinationAsItWas) {
    TempDir dir;
    test::write_file(dir / "dest", "keep");
    auto missing = real.copy_file_replace(dir / "missing", dir / "dest");
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    fs::create_directory(dir / "srcdir");
    auto directory = real.copy_file_replace(dir / "srcdir", dir / "dest");
    EXPECT_EQ(directory.error(), "Is a directory (os error 21)");
    EXPECT_EQ(test::read_file(dir / "dest"), "keep");

    // Destination is a directory: the rename over it fails and the temporary copy is removed.
    test::write_file(dir / "src", "data");
    fs::create_directory(dir / "target");
    EXPECT_FALSE(real.copy_file_replace(dir / "src", dir / "target"));
    // All three failed copies above had their destination in this directory, so the count would
    // show a leftover from any of them.
    EXPECT_EQ(entries_in(dir.path()), 4);  // dest, srcdir, src, target and nothing new

    auto no_dir = real.copy_file_replace(dir / "src", dir / "absent" / "dest");
    EXPECT_EQ(no_dir.error(), "No such file or directory (os error 2)");
}

TEST(Files, CreateDirectories) {
    TempDir dir;
    ASSERT_TRUE(real.create_directories(dir / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    EXPECT_TRUE(real.create_directories(dir / "a" / "b")) << "existing directory is fine";
    // The trailing slash gives the path an empty last component, which must not be taken for a
    // directory to make.
    EXPECT_TRUE(real.create_directories(dir.path() / "d/e/"));
    EXPECT_TRUE(fs::is_directory(dir / "d" / "e"));

    test::write_file(dir / "file", "x");
    // A file in the last place gives "File exists"; the same file as a parent gives "Not a
    // directory".
    EXPECT_EQ(real.create_directories(dir / "file").error(), "File exists (os error 17)");
    EXPECT_EQ(real.create_directories(dir / "file" / "sub").error(),
              "Not a directory (os error 20)");
}

TEST(Files, RemoveAll) {
    TempDir dir;
    test::write_file(dir / "tree" / "a" / "b" / "file", "x");
    // The link dangles until the next line creates "outside", so by the time of remove_all it
    // leads to a real directory with something to lose.
    fs::create_symlink(dir / "outside", dir / "tree" / "link");
    test::write_file(dir / "outside" / "kept", "x");
    ASSERT_TRUE(real.remove_all(dir / "tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_TRUE(fs::exists(dir / "outside" / "kept")) << "links are removed, not followed";
    // Removing what is not there counts as success, so callers need not check first.
    EXPECT_TRUE(real.remove_all(dir / "never-was"));
}

TEST(Files, Rename) {
    TempDir dir;
    test::write_file(dir / "from" / "file", "x");
    ASSERT_TRUE(real.rename(dir / "from", dir / "to"));
    EXPECT_EQ(test::read_file(dir / "to" / "file"), "x");
    EXPECT_EQ(real.rename(dir / "from", dir / "again").error(),
              "No such file or directory (os error 2)");
    // The target needs an entry of its own: POSIX rename replaces an empty directory without
    // complaint.
    test::write_file(dir / "other" / "file", "y");
    EXPECT_EQ(real.rename(dir / "to", dir / "other").error(), "Directory not empty (os error 39)");
}

TEST(Files, ReadFileWithACap) {
    TempDir dir;
    test::write_file(dir / "small", "12345");
    // The cap is inclusive: five bytes pass with a cap of 5 and fail with a cap of 4.
    EXPECT_EQ(real.read_file(dir / "small", 5).value(), "12345");
    EXPECT_EQ(real.read_file(dir / "small", 4).error(), "File too large (os error 27)");
    EXPECT_EQ(real.read_file(dir / "missing", 5).error(), "No such file or directory (os error 2)");
    EXPECT_EQ(real.read_file(dir.path(), 5).error(), "Is a directory (os error 21)");
    // Files whose size is not known up front are still capped while reading.
    EXPECT_FALSE(real.read_file("/proc/self/maps", 8));
    // Files in /proc report a size of 0, which must not make the read fail when the content fits
    // under the cap.
    EXPECT_TRUE(real.read_file("/proc/self/stat", 1 << 20));
}

// Entries that are not regular files are refused at once: a FIFO without a writer, a socket and
// a device that never ends would otherwise block the read or the copy.
TEST(Files, ReadAndCopyRefuseSpecialFilesWithoutWaiting) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir / "socket").string();
    // Strictly less, so that the terminating zero copied by strcpy still fits in sun_path.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(sock, 1), 0);

    struct Row {
        const char* name;
        std::filesystem::path path;
        std::string error;
    };
    // The errors differ because on Linux open itself fails with ENXIO for a socket, while a FIFO
    // or /dev/zero can be opened.
    const Row rows[] = {
        {"fifo", dir / "fifo", "Invalid argument (os error 22)"},
        {"listening socket", dir / "socket", "No such device or address (os error 6)"},
        {"endless device", "/dev/zero", "Invalid argument (os error 22)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(real.read_file(row.path, 1 << 20).error(), row.error) << row.name;
        EXPECT_EQ(real.copy_file_replace(row.path, dir / "copy").error(), row.error) << row.name;
        // Both calls must give the same error, and the refusal must come before any destination
        // appears; the rows share one destination name, so a leftover would also be seen by later
        // rows.
        EXPECT_FALSE(std::filesystem::exists(dir / "copy")) << row.name;
    }
    ::close(sock);
}

// A log appended to never writes through a link in its place, nor makes the file a dangling
// link points at.
TEST(Files, AppendCreatesAppendsAndNeverFollowsALink) {
    TempDir dir;
    ASSERT_TRUE(append_to_file(dir / "log", "one\n"));
    ASSERT_TRUE(append_to_file(dir / "log", "two\n"));
    EXPECT_EQ(test::read_file(dir / "log"), "one\ntwo\n");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "log").c_str(), &info), 0);
    // A umask can only take bits away, and the usual 022 takes none from 0600, so this is the mode
    // the file was created with.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    test::write_file(dir / "target", "kept\n");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    std::filesystem::create_symlink(dir / "made", dir / "dangling");
    // ELOOP is what open with O_NOFOLLOW reports when the last component is a link, even a single
    // one that forms no loop.
    EXPECT_EQ(append_to_file(dir / "link", "x").error(),
              "Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(append_to_file(dir / "dangling", "x"));
    EXPECT_EQ(test::read_file(dir / "target"), "kept\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "made"));
}

}  // namespace
}  // namespace norvanta::os
