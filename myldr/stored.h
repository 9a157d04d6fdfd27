// Stored files: whole files that the launcher carries in its own image and
// writes into the private directory before it starts the host.
#ifndef KOZ_STORED_H
#define KOZ_STORED_H

#include <cstdint>
#include <string>
#include <ctime>
#include <sys/stat.h>

constexpr uint32_t stored_chunk_size = 30000;

// One carried file: its stored name, total size and contents, split into
// chunks of stored_chunk_size bytes (the last one holds the rest).
struct stored_file {
    const char *name;
    uint32_t size;
    uint32_t chunk_count;
    const uint32_t *chunk_sizes;
    const unsigned char *const *chunks;
    const char *sha1;    // of the whole file, as built; null when not known
    // Ranges (offset, length, ...) that output mode may rewrite, spaces as
    // built; the digests hold them as spaces.
    const uint32_t *fields;
    uint32_t field_count;
    // The CRC-32 of the whole file as built, which its chunks are checked
    // against; not checked when not known.
    uint32_t crc32 = 0;
    bool crc32_known = false;
};

// The modification time that a stored file is written with.  A copy in the
// private or shared directory counts as in place only with its size and
// this time: a copy damaged in place has another time, and is written
// again.
constexpr time_t stored_file_mtime = 946684800;    // 2000-01-01

// Whether `st` describes a whole copy of a stored file of `size` bytes.
bool stored_copy_in_place(const struct stat &st, uint32_t size);

// How writing a stored file's bytes ended.
enum class stored_bytes { written, damaged, failed };

// Writes the bytes of `file` to `fd`, checked as they go against the CRC-32
// it was built with, its fields aside: `damaged` when they are not what it
// was built with (the caller discards what was written), `failed` with
// errno set when they could not be written.  They are read from the
// launcher's own file where they lie in it, and taken from its image
// otherwise.
stored_bytes write_stored_bytes(int fd, const stored_file *file);

// The name of the copy of `file` that the user's programs share: its name
// and the SHA-1 it was built with, and for a file with fields the SHA-1 of
// what they hold, so that no byte of it need be read while the copy is
// there; where the build recorded no SHA-1, its name and the SHA-1 of its
// bytes.
std::string stored_shared_name(const stored_file *file);

// Made by the build from the files themselves.
extern const stored_file stored_host;
// The dynamic loader the host was linked for, and the C library's family
// that it loads for the host (libc.so.6 and the like).
extern const stored_file stored_loader;
extern const stored_file *const stored_c_library[];
extern const unsigned stored_c_library_count;

// Where one stored file goes: the directory it goes in, open, its name there
// and the name it has while it is written, its path for messages, and
// whether it has no name yet.
struct stored_target {
    int dir = -1;
    const char *name = nullptr;
    char *partial = nullptr;
    char *path = nullptr;
    bool unnamed = false;
    // When set, a file system without room (ENOSPC, EDQUOT) is not
    // reported but noted in `full`, for the caller to go on without it.
    bool room_may_lack = false;
    bool full = false;
};

// A sealed memory file holding `file`, checked as write_stored_file checks
// it, open read-only and inherited across exec, for a start that cannot
// write the file to disk; `name` names it in /proc, `*fd` gets its
// descriptor.  Returns 0, or -1 after printing the problem.
int memory_stored_file(const char *program, const stored_file *file, const char *name, int *fd);

constexpr int stored_file_present = -2;

// Prepares writing `name` into the directory open as `dir` (`dir_path` in
// messages), filling `target`.  Returns stored_file_present when a regular
// file of exactly `size` bytes is already there, 0 after printing a failure
// message, otherwise a descriptor for write_stored_file.
int open_stored_file(const char *program, int dir, const char *dir_path, const char *name, uint32_t size,
                     stored_target *target);

// Writes the chunks of `file` to the descriptor from open_stored_file, makes
// the result mode 0755 and puts it in place under target->name.  Returns 0,
// or -1 after printing a failure message.
int write_stored_file(const char *program, int fd, const stored_file *file,
                      stored_target *target);

#endif
