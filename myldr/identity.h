// What the launcher remembers about a program file, per user: one small
// record per file identity in the per-user directory.
#ifndef KOZ_IDENTITY_H
#define KOZ_IDENTITY_H

#include <cstdint>
#include <sys/types.h>

// A file's identity as version control systems keep it for their index: a
// file changed in place gets a new change time, which no user can set back.
struct file_identity {
    uint64_t dev;
    uint64_t ino;
    uint64_t size;
    int64_t mtime_ns;
    int64_t ctime_ns;
};

constexpr int identity_digest_length = 40;    // SHA-1, lower-case hexadecimal
constexpr int identity_path_max = 4096;

// What every build of a program changes, read cheaply: the SHA-1 of the
// file from the start of the archive's directory (the CRC-32 of every
// member) to its end (the end record and the trailer), found with one small
// read where the archive's comment is short (a file without an end record
// gives its last 64 KiB instead);
// of the 64 bytes at `at`, where the packed mark (the CRC-32 of the FILE
// records' heads) lies, when `at` is not 0; and of `salt`, the digests of
// the files the launcher carries as it was built.  On a read-only image
// two builds can show the same device, inode, size and times; this tells
// them apart.
struct content_mark {
    uint64_t at;
    char digest[identity_digest_length + 1];
};

// The mark of the open file `fd` of `size` bytes; false when it cannot be
// read.  `salt` may be null.
bool mark_of(int fd, uint64_t size, uint64_t at, const char *salt, content_mark *mark);

struct identity_record {
    file_identity id;
    content_mark mark;
    char digest[identity_digest_length + 1];
    bool verified;                       // its FILE records were found sound
    char path[identity_path_max];        // where the program was last started from
};

// The identity of the open file `fd`; false when fstat fails.
bool identity_of(int fd, file_identity *id);

// The identity as one line of text, "dev:ino:size:mtime_ns:ctime_ns", as
// the launcher hands a checked file's identity to the host (KOZ_CHECKED).
constexpr int identity_text_size = 128;
void identity_text(const file_identity &id, char text[identity_text_size]);

// Equal in every field.
bool same_identity(const file_identity &a, const file_identity &b);

// The record for `id` in the per-user directory open as `user_dir`.  True only for a record that is a
// regular file of the effective user, reached without a link, whole, and
// made for exactly this identity (its content mark is the caller's to
// compare); a missing, damaged or stale record is
// false, and the caller takes the full path.
bool read_identity_record(int user_dir, const file_identity &id, identity_record *out);

// Writes `record` whole, through a new file of this process and a rename,
// mode 0600, never through a link.  Returns false when it could not (the
// next start just takes the full path again).
bool write_identity_record(int user_dir, const identity_record &record);

#endif
