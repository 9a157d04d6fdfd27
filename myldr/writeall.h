// Writing a whole buffer to a descriptor, for the launcher and the host,
// and the memory files that stand in for files a full disk has no room for.
#ifndef KOZ_WRITEALL_H
#define KOZ_WRITEALL_H

#include <cstddef>

// Writes all `length` bytes of `data` to `fd`, going on after interrupted
// and partial writes.  False when a write fails (errno says why; a write
// that takes nothing reads as ENOSPC).
bool write_all(int fd, const void *data, size_t length);

// Whether the error number `error` says that a file system has no room
// left for this user.
bool out_of_room(int error);

// Seals the memory file `fd` (made with MFD_ALLOW_SEALING) against every
// change, so that what was checked as it was written is what is loaded.
bool seal_memory_file(int fd);

#endif
