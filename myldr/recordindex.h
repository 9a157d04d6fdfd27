// The FILE records of a packed program as a short text that the private
// folder keeps: a warm start reads it with one small read instead of
// walking the record heads that lie spread over the mapped file, each of
// which would bring its pages into the process.
//
// The index names the file it was made from by what fixes every record's
// place: the file's size, where its payload begins (from the trailer) and
// the CRC-32 of the records' heads, which the program's packed mark holds.
// It is taken only when all three match and the text is whole; anything
// else is no index, and the start walks the records as always.
#ifndef KOZ_RECORDINDEX_H
#define KOZ_RECORDINDEX_H

#include <string>
#include <string_view>

#include "payload.h"

// Its name in the private folder, which no placed library may take.
constexpr char record_index_name[] = "records";

// The index of `payload`, or empty for one that cannot have one: a record
// without an archive, or with a record without a CRC-32 in its name (its
// content could change behind the same head) or with a line break in it.
std::string record_index_text(const program_payload &payload);

// Maps the program file `fd` and takes its records from `index`, touching
// none of them: true only for an index made from a file of this size,
// payload start and record heads (`heads_crc`, the packed mark's).  The
// records' content is not checked here; the caller takes an index only for
// a file that has been checked whole.
bool payload_open_indexed(int fd, std::string_view index, std::uint32_t heads_crc, program_payload *payload);

#endif
