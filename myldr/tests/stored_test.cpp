/*
 * Tests writing stored files. open_stored_file looks at what is at dir/name and either reports a
 * copy it can reuse or returns a descriptor to write through. write_stored_file then writes the
 * record's chunks and gives the file its name. TestRecord builds records from seeded random bytes
 * cut into stored_chunk_size chunks. Placing runs in a child with umask 077 and reports key=value
 * lines; the tests check the file on disk, its mode and time, and the error text on stderr.
 * write_stored_bytes and stored_shared_name are also checked directly, for records with and
 * without fields.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <dirent.h>
#include <libdeflate.h>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sha1.h"
#include "stored.h"
#include "test_support.h"

namespace {

// A stored-file record over test bytes, cut the way the build cuts.
struct TestRecord {
    explicit TestRecord(size_t size)
    {
        // Seeding with the size gives the same bytes for a given size on every run.
        std::mt19937 generator(static_cast<unsigned>(size));
        bytes.resize(size);
        for (char &c : bytes)
            c = static_cast<char>(generator());
        // Every chunk is stored_chunk_size bytes except the last, which holds what remains; a size
        // of 1 gives one chunk of one byte.
        for (size_t at = 0; at < size; at += stored_chunk_size) {
            size_t length = std::min<size_t>(stored_chunk_size, size - at);
            sizes.push_back(static_cast<uint32_t>(length));
            // The chunk pointers point into bytes. Changing bytes after construction therefore
            // changes what gets written, which the damage tests rely on.
            chunks.push_back(reinterpret_cast<const unsigned char *>(bytes.data() + at));
        }
        // The name, total size, chunk count and the two arrays, then two nulls and a zero. Tests
        // that need a CRC, SHA-1 or fields set them afterwards.
        record = {"lib.so", static_cast<uint32_t>(size), static_cast<uint32_t>(sizes.size()),
                  sizes.data(), chunks.data(), nullptr, nullptr, 0};
    }
    std::string bytes;
    std::vector<uint32_t> sizes;
    std::vector<const unsigned char *> chunks;
    stored_file record;
};

// Places the record in `dir` as the launcher does, through a descriptor
// opened on it first (and, with `removed`, a directory removed after that);
// reports the outcome ("present", "written" or "failed") and the path.
ChildResult place(const TestRecord &file, const std::string &dir, bool removed = false)
{
    return in_child([&] {
        // With umask 077 a newly created file could not be group- or world-readable, so a 0755
        // result shows the mode is set outright.
        umask(077);
        stored_target target;
        int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The directory is removed after its descriptor was taken, so the open goes through a
        // directory that no longer has a name.
        if (removed)
            rmdir(dir.c_str());
        int fd = open_stored_file("prog", dir_fd, dir.c_str(), file.record.name, file.record.size, &target);
        std::string outcome;
        // stored_file_present means an existing copy is kept. Here 0 is taken as failure, and any
        // other value as a descriptor to write through.
        if (fd == stored_file_present)
            outcome = "present";
        else if (fd == 0)
            outcome = "failed";
        else
            outcome = write_stored_file("prog", fd, &file.record, &target) == 0 ? "written" : "failed";
        return line("outcome", outcome.c_str()) + line("path", target.path);
    });
}

struct stat status_of(const std::string &path)
{
    struct stat st {};
    // lstat, so a link is seen as a link rather than as its target; a failed call leaves the stat
    // zeroed.
    lstat(path.c_str(), &st);
    return st;
}

size_t entries_in(const std::string &dir)
{
    size_t count = 0;
    DIR *d = opendir(dir.c_str());
    // Names starting with a dot are skipped, which leaves out . and .. along with any other
    // dot-named entry.
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++count;
    closedir(d);
    return count;
}

} // namespace

TEST(StoredFiles, WrittenWhenAbsent)
{
    // Several whole chunks, then a short last one written with its own size.
    for (size_t size : {size_t{1}, size_t{30000}, size_t{90005}}) {
        TempDir dir;
        TestRecord file(size);
        ChildResult child = place(file, dir.path());
        ASSERT_TRUE(child.ok) << child.err;
        auto seen = lines(child.result);
        EXPECT_EQ(seen["outcome"], "written") << size;
        EXPECT_EQ(seen["path"], dir / "lib.so");
        EXPECT_TRUE(read_file(dir / "lib.so") == file.bytes) << size;
        EXPECT_EQ(status_of(dir / "lib.so").st_mode & 07777, 0755u);
        // One entry means lib.so alone: no temporary file stays beside it.
        EXPECT_EQ(entries_in(dir.path()), 1u) << "no partial file is left";
    }
}

TEST(StoredFiles, PresentWithExpectedSizeAndTimeIsReused)
{
    TempDir dir;
    TestRecord file(40000);
    const std::string other(40000, 'o');
    // Different bytes of the right size, then given the modification time a stored copy receives.
    // Size and time alone make it count as present.
    write_file(dir / "lib.so", other, 0600);
    struct timespec times[2] = {{stored_file_mtime, 0}, {stored_file_mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "lib.so").c_str(), times, 0), 0);
    struct stat before = status_of(dir / "lib.so");
    ChildResult child = place(file, dir.path());
    ASSERT_TRUE(child.ok) << child.err;
    EXPECT_EQ(lines(child.result)["outcome"], "present");
    struct stat after = status_of(dir / "lib.so");
    // The same inode and its 0600 mode show the file was neither replaced nor changed.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_TRUE(read_file(dir / "lib.so") == other);
}

TEST(StoredFiles, SameSizeChangedSinceIsReplacedWhole)
{
    // A copy damaged in place keeps its size but not the time it was
    // written with.
    TempDir dir;
    TestRecord file(40000);
    // The right size, but the file keeps the current time rather than stored_file_mtime, so it is
    // rewritten and ends up with stored_file_mtime.
    write_file(dir / "lib.so", std::string(40000, 'o'), 0600);
    ChildResult child = place(file, dir.path());
    ASSERT_TRUE(child.ok) << child.err;
    EXPECT_EQ(lines(child.result)["outcome"], "written");
    EXPECT_TRUE(read_file(dir / "lib.so") == file.bytes);
    EXPECT_EQ(status_of(dir / "lib.so").st_mtim.tv_sec, stored_file_mtime);
}

TEST(StoredFiles, DamagedChunksAreRefusedInOneLine)
{
    TempDir dir;
    TestRecord file(40000);
    // The CRC of the good bytes is recorded first, then a byte in the last chunk is changed. The
    // write must fail with one line on stderr, and no file may be left.
    file.record.crc32 = libdeflate_crc32(0, file.bytes.data(), file.bytes.size());
    file.record.crc32_known = true;
    file.bytes[33333] ^= 0x10;
    ChildResult child = place(file, dir.path());
    ASSERT_TRUE(child.ok) << child.err;
    EXPECT_EQ(lines(child.result)["outcome"], "failed");
    EXPECT_EQ(child.err, "prog: error starting 'prog': its stored copy of lib.so is damaged (it is not the one "
                         "it was built with): get the program again\n");
    EXPECT_FALSE(exists(dir / "lib.so"));
}

// The SHA-1 of `bytes` in lower-case hexadecimal.
static std::string hex_sha1(const std::string &bytes)
{
    sha1_context context;
    sha1_init(&context);
    sha1_update(&context, bytes.data(), bytes.size());
    char hex[sha1_hex_size];
    sha1_final_hex(hex, &context);
    return hex;
}

// Fields are bytes that output mode rewrites in every program: the chunks
// stay sound whatever those hold, one of them across a chunk boundary,
// and no other byte may change.  The shared copy's name tells what the
// fields hold, without the digest of the whole bytes.
TEST(StoredFiles, FieldsMayHoldAnyValueAndNothingElseMayChange)
{
    // Offset and length pairs: 20 bytes at 100, and 12 bytes from stored_chunk_size-5, so the
    // second field ends at stored_chunk_size+6, inside the next chunk.
    const uint32_t fields[] = {100, 20, stored_chunk_size - 5, 12};
    struct Case {
        const char *what;
        uint32_t at;
        bool sound;
    } cases[] = {
        {"as built", 0, true},
        {"first field set", 100, true},
        {"field across the chunk boundary set", stored_chunk_size - 5, true},
        {"its last byte set", stored_chunk_size + 6, true},
        {"the byte after it", stored_chunk_size + 7, false},
        {"the byte before the first field", 99, false},
        {"a byte at the end", 39999, false},
    };
    std::map<std::string, std::string> names;
    for (const Case &c : cases) {
        TestRecord file(40000);
        for (uint32_t k = 0; k < 2; ++k)
            file.bytes.replace(fields[2 * k], fields[2 * k + 1], fields[2 * k + 1], ' ');
        std::string built = hex_sha1(file.bytes);
        file.record.sha1 = built.c_str();
        file.record.crc32 = libdeflate_crc32(0, file.bytes.data(), file.bytes.size());
        file.record.crc32_known = true;
        file.record.fields = fields;
        file.record.field_count = 2;
        // An offset of 0 stands for leaving the bytes as built.
        if (c.at)
            file.bytes[c.at] = 'X';
        // Written to /dev/null: only the verdict that write_stored_bytes returns matters here.
        int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(sink, 0);
        EXPECT_EQ(write_stored_bytes(sink, &file.record), c.sound ? stored_bytes::written : stored_bytes::damaged)
            << c.what;
        close(sink);
        // The bytes the fields hold now, in field order, give the last part of the name.
        std::string held = file.bytes.substr(100, 20) + file.bytes.substr(stored_chunk_size - 5, 12);
        std::string name = stored_shared_name(&file.record);
        // The middle part is the SHA-1 as built, not a digest of the current bytes.
        EXPECT_EQ(name, "lib.so-" + built + "-" + hex_sha1(held)) << c.what;
        names[name] = c.what;
    }
    // As built, and with a byte of a field set three ways: four names; a
    // byte changed outside the fields leaves the name as built.
    EXPECT_EQ(names.size(), 4u);
}

TEST(StoredFiles, SharedNameWithoutFields)
{
    TestRecord file(40000);
    // Without fields the name is the record name, a dash and the SHA-1 of the bytes, computed when
    // sha1 is unset. A given sha1 is used as it stands.
    EXPECT_EQ(stored_shared_name(&file.record), "lib.so-" + hex_sha1(file.bytes));
    file.record.sha1 = "0123456789abcdef0123456789abcdef01234567";
    EXPECT_EQ(stored_shared_name(&file.record), "lib.so-0123456789abcdef0123456789abcdef01234567");
}

TEST(StoredFiles, OtherSizeIsReplacedWhole)
{
    // One file shorter and one longer than the 40000-byte record.
    for (size_t existing : {size_t{10}, size_t{70000}}) {
        TempDir dir;
        TestRecord file(40000);
        write_file(dir / "lib.so", std::string(existing, 'o'));
        ChildResult child = place(file, dir.path());
        ASSERT_TRUE(child.ok) << child.err;
        EXPECT_EQ(lines(child.result)["outcome"], "written");
        EXPECT_TRUE(read_file(dir / "lib.so") == file.bytes) << existing;
    }
}

TEST(StoredFiles, LinkInThePlaceIsReplacedNotFollowed)
{
    TempDir dir;
    TestRecord file(100);
    const std::string target = dir / "target";
    write_file(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), (dir / "lib.so").c_str()), 0);
    ChildResult child = place(file, dir.path());
    ASSERT_TRUE(child.ok) << child.err;
    EXPECT_EQ(lines(child.result)["outcome"], "written");
    EXPECT_EQ(read_file(target), "precious");
    // lstat sees a regular file, so the link itself was replaced.
    EXPECT_TRUE(S_ISREG(status_of(dir / "lib.so").st_mode));
    EXPECT_TRUE(read_file(dir / "lib.so") == file.bytes);
}

TEST(StoredFiles, RemovedDirectoryIsReported)
{
    TempDir root;
    const std::string dir = root / "removed";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    TestRecord file(100);
    ChildResult child = place(file, dir, true);
    ASSERT_TRUE(child.ok) << child.err;
    EXPECT_EQ(lines(child.result)["outcome"], "failed");
    // The error names the full path and the system's text for ENOENT.
    EXPECT_EQ(child.err, "prog: error creating '" + dir + "/lib.so': No such file or directory\n");
}

TEST(StoredFiles, NothingShowsWhileBeingWritten)
{
    // A launcher killed between the two steps leaves no partial file: until
    // the file is complete it has no name in the directory.
    TempDir dir;
    TestRecord file(50000);
    ChildResult child = in_child([&] {
        stored_target target;
        int fd = open_stored_file("prog", open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir.path().c_str(), file.record.name, file.record.size, &target);
        // Counted between the two calls: the file being written has no name in the directory yet.
        size_t during = entries_in(dir.path());
        // -1 marks that open_stored_file gave no descriptor to write through.
        int written = fd > 0 ? write_stored_file("prog", fd, &file.record, &target) : -1;
        return line("during", std::to_string(during).c_str()) + line("written", std::to_string(written).c_str());
    });
    ASSERT_TRUE(child.ok) << child.err;
    auto seen = lines(child.result);
    EXPECT_EQ(seen["during"], "0");
    EXPECT_EQ(seen["written"], "0");
    EXPECT_TRUE(read_file(dir / "lib.so") == file.bytes);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}
