// The launcher's check of a program file's FILE records and packed mark,
// done by reading the file rather than mapping it: a read copies pages
// from the page cache, where a mapping takes a fault for each page it
// touches, and the check reads megabytes once per file identity.
#ifndef KOZ_PAYLOADREAD_H
#define KOZ_PAYLOADREAD_H

#include <cstdint>
#include <deque>
#include <string>

#include "payload.h"

// The mark that find_packed_mark finds in the first `length` bytes of the
// file `fd` (its loader), read piece by piece.
packed_mark find_packed_mark_in_file(int fd, std::uint64_t length);

// Walks the FILE records of the program file `fd` as payload_open does,
// checking every record's CRC-32, and fills in `payload` but for the
// records' content (null) and the map (null).  The records' names point
// into `names`, which must outlive them.  False for anything but a sound
// payload with FILE records or an archive.
bool payload_read(int fd, program_payload *payload, std::deque<std::string> *names);

#endif
