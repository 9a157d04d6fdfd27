// The zip archive at the end of a packed program, read in place by the host
// before the interpreter starts: its central directory, and one member
// inflated and checked against its CRC-32.
//
// Only what the host needs to hand the program's main script to the
// interpreter lives here.  Damage of any kind makes a lookup fail quietly:
// the boot script then reads the same file and reports what is wrong in
// its own words.
#ifndef KOZ_ARCHIVE_H
#define KOZ_ARCHIVE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct program_archive {
    int fd = -1;
    std::uint64_t size = 0;       // of the whole file
    std::uint64_t cd_start = 0;   // where the central directory lies
    std::uint64_t shift = 0;      // added to the offsets the directory records
    std::string directory;        // the central directory, as stored
    std::uint32_t entries = 0;
};

// Opens the archive behind the payload trailer of the program file `fd`.
// Returns false for a file without a trailer or with a damaged directory.
bool archive_open(int fd, program_archive *archive);

// The content of member `name`, inflated and checked against the CRC-32
// and size that the directory records; that CRC-32 in `crc`.  Returns false
// when the member is missing, damaged, or not a plain deflated or stored
// file.
bool archive_read(const program_archive &archive, std::string_view name, std::string *content,
                  std::uint32_t *crc);

// Inflates the raw deflate stream `in` into exactly `size` bytes at `out`;
// false unless it is one complete stream of exactly that size.  Nothing
// beyond `size` is written, so a damaged size cannot make output grow.
bool inflate_exactly(const char *in, std::uint64_t in_length, char *out, std::uint64_t size);

// One entry of the central directory.
struct archive_entry {
    std::string_view name;
    std::uint32_t crc;
    std::uint32_t size;       // uncompressed
    std::uint32_t mode;       // Unix mode from the external attributes
    std::uint16_t method;     // 0 stored, 8 deflated
    std::uint32_t csize;      // as stored
    std::uint64_t offset;     // of its local header in the file
};

// Where the stored data of `entry` begins in `map`, the whole program file
// mapped: its local header is checked against the directory and its data
// must lie before the directory.  False for a damaged entry, or one that is
// neither stored nor deflated.
bool archive_entry_data(const program_archive &archive, const unsigned char *map, const archive_entry &entry,
                        const unsigned char **data);

// The same check as archive_entry_data's, done by reading the local header
// from the file instead of a mapping: where the data of `entry` begins.
bool archive_entry_start(const program_archive &archive, const archive_entry &entry, std::uint64_t *start);

// Reads the stored data of `entry`, which begins at `start` (from
// archive_entry_start), into `buffer`, grown as needed and never shrunk, so
// that one buffer serves member after member.
bool archive_entry_read(const program_archive &archive, const archive_entry &entry, std::uint64_t start,
                        std::vector<unsigned char> *buffer);

// Calls `visit` for every entry of the directory, in its order, and returns
// true; false when the directory is damaged (some entries may have been
// visited by then).
template <typename Visit>
bool archive_each(const program_archive &archive, Visit visit);

bool archive_next(const program_archive &archive, std::uint64_t *pos, archive_entry *entry);

template <typename Visit>
bool archive_each(const program_archive &archive, Visit visit)
{
    std::uint64_t pos = 0;
    archive_entry entry;
    for (std::uint32_t n = 0; n < archive.entries; ++n) {
        if (!archive_next(archive, &pos, &entry))
            return false;
        visit(entry);
    }
    return true;
}

#endif
