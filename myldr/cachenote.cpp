// The launcher's hold on its cache directory.  Which program file a cache
// directory belongs to is in the user's identity records (identity.h).
#include "cachenote.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mktmpdir.h"
#include "start.h"

namespace {

// Last use is kept to within this many seconds: cleaning counts in days,
// and a start should not write at every run.
constexpr time_t last_use_step = 3600;
constexpr int relock_attempts = 100;

} // namespace

int hold_cache_dir(const start_state *start)
{
    if (!start->cache)
        return 0;
    for (int attempt = 0; attempt < relock_attempts; ++attempt) {
        int fd = open(start->dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT)
            return 0;
        if (fd >= 0) {
            int locked;
            do
                locked = flock(fd, LOCK_SH);
            while (locked != 0 && errno == EINTR);
            struct stat st;
            if (locked != 0 || fstat(fd, &st) != 0) {
                close(fd);
                return 0;
            }
            // A cleaning run that held the lock before us may have removed
            // the directory; otherwise it stays held, with the descriptor,
            // until the process ends.
            if (st.st_nlink > 0) {
                if (st.st_mtime + last_use_step < time(nullptr))
                    futimens(fd, nullptr);
                return 0;
            }
            close(fd);
        }
        if (create_private_dir(start->program, start->dir) != 0)
            return -1;
    }
    return 0;
}
