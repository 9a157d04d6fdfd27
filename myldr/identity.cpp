// Identity records.  One line of text:
//
//     KOZID 2 MARK MARK_AT SIZE MTIME_NS CTIME_NS DIGEST VERIFIED PATH\n
//
// in the file "id-DEV-INO" of the per-user directory, which only its user
// can write (the launcher checks that before anything is written there).
// The line is read back only when it parses whole and names the same size
// and times as the file being started; anything else is a miss.
#include "identity.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "sha1.h"
#include "writeall.h"
#include "zipend.h"

namespace {

constexpr char record_tag[] = "KOZID 2 ";
// Room for the tag and separators, four numbers of up to 20 decimal digits, two digests and the
// longest path; a record of this size or more is refused both when written and when read.
constexpr size_t record_max = 64 + 4 * 20 + 2 * identity_digest_length + identity_path_max;
// How many bytes at the packed mark's offset go into the content mark; fewer when the file ends
// sooner.
constexpr size_t mark_field = 64;

// The record file is named by device and inode alone: at most 44 characters, so the 64-byte
// buffers of its callers always hold it.
void record_name(const file_identity &id, char *out, size_t size)
{
    std::snprintf(out, size, "id-%" PRIu64 "-%" PRIu64, id.dev, id.ino);
}

// Reads an unsigned decimal number followed by one space; false unless
// there is one that fits.
bool take_number(const char **p, const char *end, uint64_t *value)
{
    // Leading zeros are accepted, and the trailing space is required, so a number that runs into
    // the end of the text fails.
    const char *s = *p;
    uint64_t n = 0;
    if (s >= end || *s < '0' || *s > '9')
        return false;
    while (s < end && *s >= '0' && *s <= '9') {
        uint64_t digit = static_cast<uint64_t>(*s - '0');
        // Refuses a digit that would carry past UINT64_MAX: with n at 1844674407370955161, a digit
        // 6 fails while 5 still fits.
        if (n > (UINT64_MAX - digit) / 10)
            return false;
        n = n * 10 + digit;
        ++s;
    }
    if (s >= end || *s != ' ')
        return false;
    *p = s + 1;
    *value = n;
    return true;
}

// Exactly 40 lower-case hexadecimal characters and a space; an upper-case digest counts as damage.
bool take_digest(const char **p, const char *end, char *out)
{
    const char *s = *p;
    if (end - s < identity_digest_length + 1 || s[identity_digest_length] != ' ')
        return false;
    for (int i = 0; i < identity_digest_length; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')))
            return false;
    std::memcpy(out, s, identity_digest_length);
    out[identity_digest_length] = '\0';
    *p = s + identity_digest_length + 1;
    return true;
}

// Fields come in the order they are written: mark digest, mark offset, size, mtime, ctime, digest,
// flag, path. `out` may be partly filled when this returns false.
bool parse(const char *text, size_t length, identity_record *out)
{
    const char *p = text, *end = text + length;
    size_t tag = sizeof record_tag - 1;
    if (length < tag || std::memcmp(p, record_tag, tag) != 0 || text[length - 1] != '\n')
        return false;
    p += tag;
    // Moving `end` before the newline keeps it out of the path, which runs to the end.
    --end;    // the final newline
    uint64_t size, mtime, ctime;
    if (!take_digest(&p, end, out->mark.digest) || !take_number(&p, end, &out->mark.at) ||
        !take_number(&p, end, &size) || !take_number(&p, end, &mtime) ||
        !take_number(&p, end, &ctime))
        return false;
    // Times above INT64_MAX are refused so the casts below are exact; the length check keeps p[0]
    // to p[2] after the digest in bounds.
    if (mtime > INT64_MAX || ctime > INT64_MAX || end - p < identity_digest_length + 3)
        return false;
    for (int i = 0; i < identity_digest_length; ++i)
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f')))
            return false;
    std::memcpy(out->digest, p, identity_digest_length);
    out->digest[identity_digest_length] = '\0';
    p += identity_digest_length;
    if (p[0] != ' ' || (p[1] != '0' && p[1] != '1') || p[2] != ' ')
        return false;
    out->verified = p[1] == '1';
    p += 3;
    size_t path_length = static_cast<size_t>(end - p);
    // The path must be non-empty, fit with its terminator, and hold no NUL or newline.
    if (path_length == 0 || path_length >= sizeof out->path ||
        std::memchr(p, '\0', path_length) || std::memchr(p, '\n', path_length))
        return false;
    std::memcpy(out->path, p, path_length);
    out->path[path_length] = '\0';
    out->id.size = size;
    out->id.mtime_ns = static_cast<int64_t>(mtime);
    out->id.ctime_ns = static_cast<int64_t>(ctime);
    return true;
}

} // namespace

namespace {

// Only EINTR is retried; a short read counts as failure rather than being continued.
bool read_exactly(int fd, unsigned char *buffer, size_t length, uint64_t from)
{
    ssize_t got;
    do
        got = pread(fd, buffer, length, static_cast<off_t>(from));
    while (got < 0 && errno == EINTR);
    return got >= 0 && static_cast<size_t>(got) == length;
}

// Hashes the bytes of `fd` from `start` up to `end`.
bool hash_range(sha1_context *context, int fd, uint64_t start, uint64_t end)
{
    // Reads in 16 KiB steps; an empty range hashes nothing and succeeds.
    unsigned char chunk[16384];
    for (uint64_t pos = start; pos < end;) {
        size_t length = static_cast<size_t>(end - pos < sizeof chunk ? end - pos : sizeof chunk);
        if (!read_exactly(fd, chunk, length, pos))
            return false;
        sha1_update(context, chunk, length);
        pos += length;
    }
    return true;
}

} // namespace

bool mark_of(int fd, uint64_t size, uint64_t at, const char *salt, content_mark *mark)
{
    sha1_context context;
    sha1_init(&context);
    // The directory to the end of the file, its end record found with one
    // small read where the comment is short; without an end record, the
    // last bytes of the window as they are.
    unsigned char probe[zip_end_probe];
    std::unique_ptr<unsigned char[]> wide;
    for (size_t window : {zip_end_probe, zip_end_window}) {
        // The window is the file's last `window` bytes, or the whole file when it is smaller.
        uint64_t from = size > window ? size - window : 0;
        size_t length = static_cast<size_t>(size - from);
        unsigned char *tail = probe;
        if (window > sizeof probe) {
            wide.reset(new (std::nothrow) unsigned char[window]);
            if (!(tail = wide.get()))
                return false;
        }
        if (!read_exactly(fd, tail, length, from))
            return false;
        size_t end = 0;
        // Takes the end record only when its directory size fits between the file start and the
        // record.
        if (find_zip_end(tail, length, &end) && zip_end_directory_size(tail + end) <= from + end) {
            // If the window starts at 90000, the record sits 500 bytes in and the directory is
            // 2000 bytes long, cd_start is 88500: bytes 88500 to 90000 are hashed from the file,
            // then the whole window. With a 100-byte directory, cd_start is 90400 and the first
            // 400 bytes of the window are skipped.
            uint64_t cd_start = from + end - zip_end_directory_size(tail + end);
            if (cd_start < from && !hash_range(&context, fd, cd_start, from))
                return false;
            size_t skip = cd_start > from ? static_cast<size_t>(cd_start - from) : 0;
            sha1_update(&context, tail + skip, length - skip);
            break;
        }
        // Without a usable end record, the small window is retried as the wide one unless it
        // already held the whole file; the wide window, or a whole file, is hashed as it stands.
        if (from == 0 || window == zip_end_window) {
            sha1_update(&context, tail, length);
            break;
        }
    }
    if (at > 0) {
        unsigned char field[mark_field];
        // A nonzero offset must lie inside the file; otherwise no mark is made.
        if (at >= size)
            return false;
        size_t length = size - at < mark_field ? static_cast<size_t>(size - at) : mark_field;
        if (!read_exactly(fd, field, length, at))
            return false;
        sha1_update(&context, field, length);
    }
    // The salt is hashed last, by its string length; a null salt adds nothing.
    if (salt)
        sha1_update(&context, reinterpret_cast<const unsigned char *>(salt), std::strlen(salt));
    sha1_final_hex(mark->digest, &context);
    mark->at = at;
    return true;
}

bool identity_of(int fd, file_identity *id)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    id->dev = static_cast<uint64_t>(st.st_dev);
    id->ino = static_cast<uint64_t>(st.st_ino);
    id->size = static_cast<uint64_t>(st.st_size);
    // Both times become nanoseconds since the epoch, seconds times 10^9 plus the nanosecond part.
    id->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id->ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

void identity_text(const file_identity &id, char text[identity_text_size])
{
    std::snprintf(text, identity_text_size, "%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRId64 ":%" PRId64,
                  id.dev, id.ino, id.size, id.mtime_ns, id.ctime_ns);
}

bool same_identity(const file_identity &a, const file_identity &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns &&
           a.ctime_ns == b.ctime_ns;
}

bool read_identity_record(int user_dir, const file_identity &id, identity_record *out)
{
    char name[64];
    record_name(id, name, sizeof name);
    // O_NOFOLLOW refuses a link in the record's place; O_NONBLOCK keeps the open from waiting on a
    // FIFO, which the S_ISREG test then rejects.
    int fd = openat(user_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    char text[record_max];
    ssize_t got = -1;
    // Only a record owned by the effective user, non-empty and smaller than the buffer, is read,
    // in one read that must return its whole size.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        st.st_size > 0 && static_cast<size_t>(st.st_size) < sizeof text) {
        do
            got = read(fd, text, sizeof text);
        while (got < 0 && errno == EINTR);
    }
    close(fd);
    if (got <= 0 || got != st.st_size || !parse(text, static_cast<size_t>(got), out))
        return false;
    // The line holds no device or inode, so these come from `id`; the comparison then decides on
    // size and both times.
    out->id.dev = id.dev;
    out->id.ino = id.ino;
    return same_identity(out->id, id);
}

bool write_identity_record(int user_dir, const identity_record &record)
{
    char text[record_max];
    int length = std::snprintf(text, sizeof text, "%s%s %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %s %c %s\n",
                               record_tag, record.mark.digest, record.mark.at, record.id.size, record.id.mtime_ns, record.id.ctime_ns,
                               record.digest, record.verified ? '1' : '0', record.path);
    // Checked after formatting: a truncated line, a digest of the wrong length, an empty path or
    // one with a newline, or a negative time that parse could not read back, gives no record.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof text ||
        std::strlen(record.digest) != identity_digest_length ||
        std::strlen(record.mark.digest) != identity_digest_length || !*record.path ||
        std::strchr(record.path, '\n') || record.id.mtime_ns < 0 || record.id.ctime_ns < 0)
        return false;

    char name[64], partial[96];
    record_name(record.id, name, sizeof name);
    // The partial file is named after this process; one left by an earlier process of the same
    // number is removed first, so O_EXCL then creates a new file.
    std::snprintf(partial, sizeof partial, "%s.part-%u", name, static_cast<unsigned>(getpid()));
    unlinkat(user_dir, partial, 0);
    int fd = openat(user_dir, partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text, static_cast<size_t>(length));
    // A failed close also fails the write, so a record that may be incomplete is never renamed
    // into place.
    ok = close(fd) == 0 && ok;
    // rename() replaces a link of that name rather than writing through it.
    ok = ok && renameat(user_dir, partial, user_dir, name) == 0;
    // On any failure the partial file is removed and the old record, if any, stays.
    if (!ok)
        unlinkat(user_dir, partial, 0);
    return ok;
}
