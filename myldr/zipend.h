// Where a zip archive's end record lies: the launcher's content mark and
// the host's archive reader both look for it in the file's last bytes.
#ifndef KOZ_ZIPEND_H
#define KOZ_ZIPEND_H

#include <cstddef>
#include <cstdint>

constexpr std::size_t zip_end_record_size = 22;
// The end record lies within this many bytes of the end (its comment).
constexpr std::size_t zip_end_window = 65535 + zip_end_record_size;
// Most archives end with a short comment, or none: a read of this many
// bytes at the end finds the record that the whole window would.
constexpr std::size_t zip_end_probe = 4096;

// The offset in `tail` (the last `length` bytes of a file) of the last
// end-record signature whose comment fits before the end, into `*at`.
bool find_zip_end(const unsigned char *tail, std::size_t length, std::size_t *at);

// The directory's size, as the end record at `record` names it.
std::uint32_t zip_end_directory_size(const unsigned char *record);

#endif
