// The launcher's note of a start in its cache directory.
#include "cachenote.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env.h"
#include "identity.h"
#include "mktmpdir.h"
#include "progpath.h"

namespace {

// Last use is kept to within this many seconds: cleaning counts in days,
// and a start should not write at every run.
constexpr time_t last_use_step = 3600;
constexpr int relock_attempts = 100;
constexpr char cache_prefix[] = "cache-";
constexpr size_t cache_prefix_length = sizeof cache_prefix - 1;

// The digest that names `dir`, or null when `dir` is no cache directory
// below a per-user directory.
const char *cache_digest(const char *dir)
{
    const char *leaf = std::strrchr(dir, '/');
    if (!leaf || leaf == dir)
        return nullptr;
    ++leaf;
    if (std::strncmp(leaf, cache_prefix, cache_prefix_length) != 0 ||
        std::strlen(leaf + cache_prefix_length) != identity_digest_length)
        return nullptr;
    return leaf + cache_prefix_length;
}

// Opens `dir` and holds a shared lock on it.  A cleaning run that held it
// exclusively may have removed the directory meanwhile: it is then made
// again.  Returns the descriptor, -1 when no lock could be had (the program
// runs all the same), or -2 after printing when `dir` could not be made.
int lock_cache_dir(const char *program, const char *dir, struct stat *st)
{
    for (int attempt = 0; attempt < relock_attempts; ++attempt) {
        int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT)
                return -1;
        } else {
            int locked;
            do
                locked = flock(fd, LOCK_SH);
            while (locked != 0 && errno == EINTR);
            if (locked != 0 || fstat(fd, st) != 0) {
                close(fd);
                return -1;
            }
            if (st->st_nlink > 0)
                return fd;
            close(fd);
        }
        if (create_private_dir(program, dir) != 0)
            return -2;
    }
    return -1;
}

void note_program(const char *user_dir, const char *digest, char *argv0)
{
    const char *search = env_get("PATH");
    char *file = find_program(argv0, search ? strdup(search) : nullptr);
    if (!file)
        file = argv0;
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    identity_record record;
    bool known = identity_of(fd, &record.id) && read_identity_record(user_dir, record.id, &record) &&
                 std::strcmp(record.digest, digest) == 0;
    file_identity id = record.id;
    close(fd);
    if (known)
        return;
    record = identity_record();
    record.id = id;
    std::memcpy(record.digest, digest, identity_digest_length + 1);
    record.verified = false;
    char path[PATH_MAX];
    if (!realpath(file, path) || std::strlen(path) >= sizeof record.path)
        return;
    std::memcpy(record.path, path, std::strlen(path) + 1);
    write_identity_record(user_dir, record);
}

} // namespace

int note_cache_use(const char *program, const char *dir, char *argv0)
{
    const char *digest = cache_digest(dir);
    if (!digest || env_get("KOZ_GLOBAL_TEMP"))
        return 0;

    struct stat st;
    int fd = lock_cache_dir(program, dir, &st);
    if (fd == -2)
        return -1;
    // The descriptor stays open, and the lock held, until the process ends.
    if (fd >= 0 && st.st_mtime + last_use_step < time(nullptr))
        futimens(fd, nullptr);

    size_t user_length = static_cast<size_t>(digest - cache_prefix_length - 1 - dir);
    char *user_dir = strndup(dir, user_length);
    if (user_dir)
        note_program(user_dir, digest, argv0);
    std::free(user_dir);
    return 0;
}
