// The payload of a packed program, mapped into memory (or, for the
// launcher's check, read): its FILE records, found from the trailer at the
// end of the file, and the zip archive behind them.
//
// The walk is strict: anything that is not exactly a sound payload (a
// record that runs past the end, a CRC-32 that does not match the one in a
// record's name, unknown data where the archive should begin, heads that
// differ from the program's packed mark) makes it fail without a word.  The
// host then leaves the start to the boot script, which reads the same file
// and says what is wrong in its own words.
#ifndef KOZ_PAYLOAD_H
#define KOZ_PAYLOAD_H

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

enum class record_kind { module, file, shlib };

struct payload_record {
    std::string_view path;   // the record path, without its CRC prefix
    std::string_view last;   // its last component
    std::string_view ext;    // from the last dot of `last`, or empty
    const unsigned char *content;
    std::uint32_t length;
    std::uint32_t crc;
    bool has_crc;
    record_kind kind;
};

struct program_payload {
    const unsigned char *map = nullptr;  // the whole file
    std::uint64_t size = 0;
    std::uint64_t data_pos = 0;
    std::uint64_t archive_pos = 0;       // where the archive begins, or 0
    bool has_archive = false;
    std::uint32_t heads_crc = 0;         // of the records' tags, names and lengths
    std::vector<payload_record> records;
};

// The packed mark that output mode writes into the loader: the mode and the
// CRC-32 of the heads of the FILE records.
struct packed_mark {
    bool present = false;
    std::uint32_t heads_crc = 0;
    std::uint64_t at = 0;                // where the field lies in the text
};

// Where the payload of a file of `size` bytes begins, from its last 12
// bytes `trailer` (the payload's length and the magic).  False for a file
// without a payload, or with a length that runs past its start.
bool payload_start(const unsigned char *trailer, std::uint64_t size, std::uint64_t *data_pos);

// The mark in `text` (the loader's bytes, or the boot script that holds
// the field), read as the boot script reads it: the mode in lower-case
// letters, a colon, and eight lower-case hexadecimal digits.
packed_mark find_packed_mark(std::string_view text);

// Fills in `r` from a record's name as its head gives it (an optional
// "%08x/" CRC prefix, then the path): the path, its last component, the
// extension of that and what the record is for, as the boot script names
// them; its content is the caller's.  False for a name no record may have.
bool name_record(std::string_view name, payload_record *r);

// Eight lower-case hexadecimal digits as a number.
bool parse_hex32(std::string_view text, std::uint32_t *out);

// A number as eight lower-case hexadecimal digits, as record names and the
// private folder's files give a CRC-32.
std::string hex8(std::uint32_t value);

// Maps the program file `fd` and walks its FILE records; the CRC-32 of each
// record's content is checked unless `records_checked` (a start has checked
// this very file already).  Returns false, unmapped, for anything but a
// sound payload with FILE records or an archive.
bool payload_open(int fd, bool records_checked, program_payload *payload);

// Walks the FILE records of the program file `fd` as payload_open does,
// checking every record's CRC-32, but by reading the file instead of
// mapping it: a read copies pages from the page cache, where a mapping
// takes a fault for each page it touches, and the launcher's check reads
// megabytes once per file identity.  `payload` gets no map and its records
// no content; their names point into `names`, which must outlive them.
bool payload_read(int fd, program_payload *payload, std::deque<std::string> *names);

// The mark that find_packed_mark finds in the first `length` bytes of the
// file `fd` (its loader), read piece by piece.
packed_mark find_packed_mark_in_file(int fd, std::uint64_t length);

// Whether `payload` is the one `mark` says the program was packed with.
bool payload_matches_mark(const program_payload &payload, const packed_mark &mark);

// The zip CRC-32 of `length` bytes.
std::uint32_t payload_crc32(const unsigned char *data, std::uint64_t length);

#endif
