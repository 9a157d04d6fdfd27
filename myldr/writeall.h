// Writing a whole buffer to a descriptor, for the launcher and the host.
#ifndef KOZ_WRITEALL_H
#define KOZ_WRITEALL_H

#include <cstddef>

// Writes all `length` bytes of `data` to `fd`, going on after interrupted
// and partial writes.  False when a write fails (errno says why; a write
// that takes nothing reads as ENOSPC).
bool write_all(int fd, const void *data, size_t length);

#endif
