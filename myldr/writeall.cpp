/*
 * Writes whole buffers despite interrupted or partial writes, tells full-disk errors apart, and
 * seals memory files against any further change.
 */
#include "writeall.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool write_all(int fd, const void *data, size_t length)
{
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t done = write(fd, bytes, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            // A write that takes nothing would otherwise loop forever; ENOSPC makes out_of_room
            // read it as a full disk.
            if (done == 0)
                errno = ENOSPC;
            return false;
        }
        bytes += done;
        length -= static_cast<size_t>(done);
    }
    return true;
}

bool out_of_room(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

bool seal_memory_file(int fd)
{
    return fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
}
