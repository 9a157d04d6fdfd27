// The launcher's hold on its cache directory.  Which program file a cache
// directory belongs to is in the user's identity records (identity.h).
#include "cachenote.h"

#include <cerrno>
#include <ctime>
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

int hold_cache_dir(start_state *start)
{
    if (!start->cache)
        return 0;
    for (int attempt = 0; attempt < relock_attempts; ++attempt) {
        int locked;
        do
            locked = flock(start->dir_fd, LOCK_SH);
        while (locked != 0 && errno == EINTR);
        struct stat st;
        if (locked != 0 || fstat(start->dir_fd, &st) != 0)
            return 0;
        // A cleaning run that held the lock before us may have removed
        // the directory; otherwise it stays held, with the descriptor,
        // until the process ends.
        if (st.st_nlink > 0) {
            if (st.st_mtime + last_use_step < time(nullptr))
                futimens(start->dir_fd, nullptr);
            return 0;
        }
        if (reopen_private_dir(start) != 0)
            return -1;
    }
    return 0;
}
