#include "writeall.h"

#include <cerrno>
#include <unistd.h>

bool write_all(int fd, const void *data, size_t length)
{
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t done = write(fd, bytes, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            if (done == 0)
                errno = ENOSPC;
            return false;
        }
        bytes += done;
        length -= static_cast<size_t>(done);
    }
    return true;
}
