/*
 * Tests the identity records that tie a program file's identity (device, inode, size, modification
 * and change times) to a digest, a content mark, a verified flag and a path, kept one file per
 * device and inode in a directory. The cases write records and read them back. They check that a
 * change to any identity field, a damaged record, a record reached through a link and another
 * user's record all read as misses. They also check that concurrent writers leave only whole
 * records, and that the content mark over a program's end follows its archive directory, its
 * packed mark and the salt.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "identity.h"
#include "test_support.h"

namespace {

// Two distinct 40-character lower-case hex digests. Every record's mark uses digest_b, and the
// concurrent test tells writers apart by which of the two digests they wrote.
const char digest_a[] = "0123456789abcdef0123456789abcdef01234567";
const char digest_b[] = "89abcdef0123456789abcdef0123456789abcdef";

file_identity identity_of_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    file_identity id{};
    EXPECT_TRUE(fd >= 0 && identity_of(fd, &id)) << path;
    close(fd);
    return id;
}

// The directory at `path`, open for the rest of the test.
int opened(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    return fd;
}

// Every record gets the same mark (digest_b at 12345) so that read-back can check the mark fields.
// The digest and path are copied with strcpy, so they must fit the record's arrays.
identity_record make_record(const file_identity &id, const char *digest, bool verified,
                            const std::string &path)
{
    identity_record record{};
    record.id = id;
    std::strcpy(record.digest, digest);
    record.verified = verified;
    std::strcpy(record.mark.digest, digest_b);
    record.mark.at = 12345;
    std::strcpy(record.path, path.c_str());
    return record;
}

std::string record_file(const TempDir &dir, const file_identity &id)
{
    // The name records are kept under, as the tests expect: "id-" followed by the device and inode
    // in decimal.
    return dir / ("id-" + std::to_string(id.dev) + "-" + std::to_string(id.ino));
}

// dir is declared before program so it is constructed first, since program's initializer uses it;
// the identity is taken only after the file exists.
struct Fixture {
    TempDir dir;
    std::string program = dir / "program";
    file_identity id;
    Fixture()
    {
        write_file(program, "a packed program");
        id = identity_of_file(program);
    }
};

TEST(Identity, RecordWrittenIsReadBackForTheSameIdentity)
{
    Fixture f;
    ASSERT_TRUE(write_identity_record(opened(f.dir.path()), make_record(f.id, digest_a, true, f.program)));
    identity_record got{};
    ASSERT_TRUE(read_identity_record(opened(f.dir.path()), f.id, &got));
    EXPECT_STREQ(got.digest, digest_a);
    EXPECT_STREQ(got.mark.digest, digest_b);
    EXPECT_EQ(got.mark.at, 12345u);
    EXPECT_TRUE(got.verified);
    EXPECT_EQ(got.path, f.program);
    EXPECT_TRUE(same_identity(got.id, f.id));

    struct stat st;
    ASSERT_EQ(lstat(record_file(f.dir, f.id).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Written anew: the later record counts.
    ASSERT_TRUE(write_identity_record(opened(f.dir.path()), make_record(f.id, digest_b, false, "/x y")));
    ASSERT_TRUE(read_identity_record(opened(f.dir.path()), f.id, &got));
    EXPECT_STREQ(got.digest, digest_b);
    EXPECT_FALSE(got.verified);
    EXPECT_STREQ(got.path, "/x y");
}

TEST(Identity, AnyFieldThatDiffersIsAMiss)
{
    Fixture f;
    ASSERT_TRUE(write_identity_record(opened(f.dir.path()), make_record(f.id, digest_a, true, f.program)));
    // Each of the five fields is changed on its own while the stored record stays as written, and
    // every change must make the lookup miss.
    const std::vector<std::pair<const char *, std::function<void(file_identity &)>>> changes = {
        {"size", [](file_identity &id) { id.size += 1; }},
        {"modification time", [](file_identity &id) { id.mtime_ns += 1; }},
        {"change time", [](file_identity &id) { id.ctime_ns -= 1; }},
        {"inode", [](file_identity &id) { id.ino += 1; }},
        {"device", [](file_identity &id) { id.dev += 1; }},
    };
    for (const auto &change : changes) {
        file_identity other = f.id;
        change.second(other);
        identity_record got{};
        EXPECT_FALSE(read_identity_record(opened(f.dir.path()), other, &got)) << change.first;
    }
}

TEST(Identity, AFileChangedInPlaceIsAMiss)
{
    Fixture f;
    ASSERT_TRUE(write_identity_record(opened(f.dir.path()), make_record(f.id, digest_a, true, f.program)));
    // Same size, and the modification time set back: the change time still moves.
    struct stat before;
    ASSERT_EQ(stat(f.program.c_str(), &before), 0);
    // The pause makes the write's change time differ measurably from the recorded one.
    usleep(20000);
    int fd = open(f.program.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "A", 1, 0), 1);
    // Restoring the access and modification times leaves the change time, which both the write and
    // futimens move, as the only field that shows the change.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
    file_identity now = identity_of_file(f.program);
    EXPECT_EQ(now.mtime_ns, f.id.mtime_ns);
    identity_record got{};
    EXPECT_FALSE(read_identity_record(opened(f.dir.path()), now, &got));
}

TEST(Identity, DamagedRecordsAreMisses)
{
    Fixture f;
    // The line a reader accepts: tag KOZID 2, the mark's digest and offset (here digest_b and 0),
    // size, modification and change times in nanoseconds, the digest, verified flag 1 and path /p,
    // ending in one newline. Device and inode come from the file's name, not the line.
    std::string good = "KOZID 2 " + std::string(digest_b) + " 0 " + std::to_string(f.id.size) + " " + std::to_string(f.id.mtime_ns) +
                       " " + std::to_string(f.id.ctime_ns) + " " + digest_a + " 1 /p\n";
    identity_record got{};
    write_file(record_file(f.dir, f.id), good, 0600);
    ASSERT_TRUE(read_identity_record(opened(f.dir.path()), f.id, &got)) << "the well-formed record";

    // Offsets into good: 8 is the first character of the mark's digest after "KOZID 2 "; 8 + 40 +
    // 3 skips that digest and " 0 "; size - 5 is the verified flag before " /p\n"; size - 3 drops
    // "/p\n"; size - 2 keeps the '/' before the NUL. The long run of nines is beyond a 64-bit
    // value.
    const std::vector<std::pair<const char *, std::string>> damaged = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() / 2)},
        {"no final newline", good.substr(0, good.size() - 1)},
        {"other tag", "KOZID 1" + good.substr(7)},
        {"no mark", "KOZID 2 " + good.substr(8 + 40 + 3)},
        {"mark with a wrong letter", [&] { std::string s = good; s[8] = 'g'; return s; }()},
        {"upper-case digest", [&] { std::string s = good; s[s.find(digest_a)] = 'A'; return s; }()},
        {"short digest", [&] { std::string s = good; s.erase(s.find(digest_a), 1); return s; }()},
        {"verified flag 2", [&] { std::string s = good; s[s.size() - 5] = '2'; return s; }()},
        {"no path", good.substr(0, good.size() - 3) + "\n"},
        {"two lines", good + good},
        {"number too large", "KOZID 2 " + std::string(digest_b) + " 0 99999999999999999999999 1 1 " +
                             std::string(digest_a) + " 1 /p\n"},
        {"a NUL in the path", good.substr(0, good.size() - 2) + std::string(1, '\0') + "\n"},
        {"too long", good.substr(0, good.size() - 1) + std::string(9000, 'x') + "\n"},
    };
    for (const auto &c : damaged) {
        write_file(record_file(f.dir, f.id), c.second, 0600);
        EXPECT_FALSE(read_identity_record(opened(f.dir.path()), f.id, &got)) << c.first;
    }
}

TEST(Identity, RecordsReachedThroughALinkOrOfAnotherUserAreNotRead)
{
    Fixture f;
    std::string elsewhere = f.dir / "elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_TRUE(write_identity_record(opened(elsewhere), make_record(f.id, digest_a, true, f.program)));
    std::string target = elsewhere + "/id-" + std::to_string(f.id.dev) + "-" + std::to_string(f.id.ino);
    // The record's name is a symbolic link to a well-formed record elsewhere, and reading through
    // that link must miss.
    ASSERT_EQ(symlink(target.c_str(), record_file(f.dir, f.id).c_str()), 0);
    identity_record got{};
    EXPECT_FALSE(read_identity_record(opened(f.dir.path()), f.id, &got)) << "a link";

    // Writing replaces the link and leaves what it pointed to alone.
    std::string before = read_file(target);
    // The write must replace the link with a regular file rather than write through it, which is
    // why the link's target is compared before and after.
    ASSERT_TRUE(write_identity_record(opened(f.dir.path()), make_record(f.id, digest_b, false, "/q")));
    EXPECT_EQ(read_file(target), before);
    struct stat st;
    ASSERT_EQ(lstat(record_file(f.dir, f.id).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // Only root can chown the record to another user, so this check is skipped otherwise.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(record_file(f.dir, f.id).c_str(), 65534, 65534), 0);
        EXPECT_FALSE(read_identity_record(opened(f.dir.path()), f.id, &got)) << "another user's";
    }
}

TEST(Identity, ConcurrentWritersLeaveAWholeRecord)
{
    Fixture f;
    constexpr int writers = 4, rounds = 300;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each writer's path identifies it: the letter 'a' + w repeated 100 × (w + 1) times,
            // with the digest and verified flag following w's parity. For example, writer 2 writes
            // "/writer/" plus 300 'c's (308 characters), digest_b, not verified.
            std::string path = "/writer/" + std::string(static_cast<size_t>(100 * (w + 1)), 'a' + w);
            bool ok = true;
            for (int i = 0; i < rounds; ++i)
                ok = write_identity_record(opened(f.dir.path()),
                                           make_record(f.id, w % 2 ? digest_a : digest_b, w % 2, path)) && ok;
            // _exit, so the forked child runs none of the exit handlers or teardown it copied from
            // the test process.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (int i = 0; i < 2000; ++i) {
        identity_record got{};
        // A miss can happen while writers replace the file and is skipped; any hit must be exactly
        // one writer's record.
        if (!read_identity_record(opened(f.dir.path()), f.id, &got))
            continue;
        std::string path = got.path;
        ASSERT_EQ(path.compare(0, 8, "/writer/"), 0) << path;
        int w = path.size() == 8 ? -1 : path[8] - 'a';
        ASSERT_TRUE(w >= 0 && w < writers) << path;
        ASSERT_EQ(path.size(), 8u + static_cast<size_t>(100 * (w + 1))) << "a record cut short";
        ASSERT_STREQ(got.digest, w % 2 ? digest_a : digest_b) << "a record mixed from two";
        ASSERT_EQ(got.verified, w % 2 == 1);
    }
    for (pid_t pid : children) {
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "every write succeeded";
    }
    identity_record got{};
    EXPECT_TRUE(read_identity_record(opened(f.dir.path()), f.id, &got)) << "a whole record at the end";
    // No partial file is left behind.
    DIR *d = opendir(f.dir.path().c_str());
    ASSERT_NE(d, nullptr);
    // Writers' partial files contain ".part-" in their names, and none may remain after all
    // writers have exited.
    while (struct dirent *entry = readdir(d))
        EXPECT_EQ(std::strstr(entry->d_name, ".part-"), nullptr) << entry->d_name;
    closedir(d);
}

// A file shaped as a packed program's end: some data, an archive directory,
// its end record with a comment of `comment_length` bytes, and a trailer.
std::string program_end(const std::string &data, const std::string &directory, size_t comment_length)
{
    // A ZIP end record: the signature, zero disk numbers, entry counts of one, then the
    // directory's size and offset as 32-bit little-endian values, then the comment length as a
    // 16-bit little-endian value and the comment. The directory starts right after data, so a
    // 300-byte directory after 20000 bytes gives size 300 and offset 20000.
    std::string end = "PK\5\6";
    end += std::string(4, '\0');                           // disk numbers
    end += std::string("\1\0\1\0", 4);                     // one entry
    uint32_t size = static_cast<uint32_t>(directory.size());
    uint32_t offset = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i)
        end += static_cast<char>(size >> (8 * i));
    for (int i = 0; i < 4; ++i)
        end += static_cast<char>(offset >> (8 * i));
    end += static_cast<char>(comment_length & 0xff);
    end += static_cast<char>(comment_length >> 8);
    end += std::string(comment_length, 'c');
    // A 12-byte trailer follows the end record, so the record is not at the very end of the file.
    return data + directory + end + "TRAILER.....";
}

std::string mark_of_file(const std::string &path, uint64_t at, const char *salt)
{
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    // `at` is the offset of the packed mark's field and `salt` identifies the build. Any failure
    // returns "unreadable", which no digest can equal.
    content_mark mark{};
    bool read = fd >= 0 && fstat(fd, &st) == 0 &&
                mark_of(fd, static_cast<uint64_t>(st.st_size), at, salt, &mark);
    if (fd >= 0)
        close(fd);
    return read ? std::string(mark.digest) : std::string("unreadable");
}

// The content mark changes with the archive's directory (whatever the
// length of its comment, and however long the directory), the packed mark
// and the launcher's build.
TEST(Identity, ContentMarkCoversDirectoryPackedMarkAndBuild)
{
    TempDir dir;
    const std::string data(20000, 'd');
    struct Case {
        const char *label;
        std::string directory;
        size_t comment;
    };
    // Per their labels, the sizes sit on either side of the reader's small read and its whole
    // window. In the last case the directory starts more than 70000 bytes before the end of the
    // file.
    const Case cases[] = {
        {"short directory, no comment", std::string(300, 'D'), 0},
        {"directory longer than the small read", std::string(9000, 'D'), 10},
        {"comment longer than the small read", std::string(300, 'D'), 6000},
        {"directory longer than the whole window", std::string(70000, 'D'), 6000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir / "program";
        write_file(path, program_end(data, c.directory, c.comment));
        const std::string base = mark_of_file(path, 100, "build-a");
        ASSERT_NE(base, "unreadable");
        EXPECT_EQ(mark_of_file(path, 100, "build-a"), base) << "the same file, the same mark";
        EXPECT_NE(mark_of_file(path, 100, "build-b"), base) << "another build of the launcher";

        std::string directory = c.directory;
        // Each change is made on a copy, so every check differs from base in exactly one place.
        directory[0] = 'E';    // the directory's first byte: a member's entry
        write_file(path, program_end(data, directory, c.comment));
        EXPECT_NE(mark_of_file(path, 100, "build-a"), base) << "a member's entry changed";

        std::string head = data;
        // Byte 100 is the offset passed to mark_of, so it falls in what the mark reads as the
        // packed mark.
        head[100] = 'X';       // the packed mark's field
        write_file(path, program_end(head, c.directory, c.comment));
        EXPECT_NE(mark_of_file(path, 100, "build-a"), base) << "the packed mark changed";
    }
}

} // namespace
