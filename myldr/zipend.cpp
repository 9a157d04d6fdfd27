/*
 * Finds a zip end record in a file's tail and reads its little-endian directory size.
 */
#include "zipend.h"

#include <cstring>

bool find_zip_end(const unsigned char *tail, std::size_t length, std::size_t *at)
{
    // Scans backwards from the last offset where a whole record fits; a length of 30 tries 8 down
    // to 0.
    for (std::size_t i = length >= zip_end_record_size ? length - zip_end_record_size + 1 : 0; i-- > 0;) {
        if (std::memcmp(tail + i, "PK\5\6", 4) != 0)
            continue;
        if (i + zip_end_record_size + (tail[i + 20] | tail[i + 21] << 8) > length)
            continue;
        *at = i;
        return true;
    }
    return false;
}

std::uint32_t zip_end_directory_size(const unsigned char *record)
{
    return static_cast<std::uint32_t>(record[12]) | static_cast<std::uint32_t>(record[13]) << 8 |
           static_cast<std::uint32_t>(record[14]) << 16 | static_cast<std::uint32_t>(record[15]) << 24;
}
