// Per-user shared copies of the stored files.
//
// Every packed program carries the same host (the interpreter linked into
// it) and C library.  A cache directory gets them as hard links to one copy
// per user, kept in the directory "shared" beside the cache directories, so
// that a further program costs links instead of megabytes.  A copy is
// named by its stored name and the SHA-1 of its content, so programs built
// with another interpreter or host never meet it.
//
// The copies are trusted by name and size for the reason the cache files
// are: nobody else can write below the per-user directory, which must be
// private in fact before anything is shared there, and which is reached
// through the descriptor of the directory that was checked.  A copy is written under
// a name of this process's own and renamed into place when complete, so a
// concurrent start links either nothing or the whole file.  A link keeps the
// content alive for the cache directory that has it, whatever becomes of
// the others or of the shared directory.
#include "shared.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "writeall.h"

namespace {

bool is_private_dir(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

bool is_complete(int dir, const std::string &name, uint32_t size)
{
    struct stat st;
    return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && stored_copy_in_place(st, size);
}

bool write_copy(int shared, const std::string &name, const stored_file *file)
{
    std::string partial = name + ".part-" + std::to_string(getpid());
    unlinkat(shared, partial.c_str(), 0);
    int fd = openat(shared, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0)
        return false;
    // A damaged file is not shared: the start writes its own copy, and
    // says what is wrong.
    bool ok = write_stored_bytes(fd, file) == stored_bytes::written;
    // The creation mode was narrowed by the umask.
    ok = fchmod(fd, 0755) == 0 && ok;
    struct timespec times[2] = {{stored_file_mtime, 0}, {stored_file_mtime, 0}};
    ok = futimens(fd, times) == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = ok && renameat(shared, partial.c_str(), shared, name.c_str()) == 0;
    if (!ok)
        unlinkat(shared, partial.c_str(), 0);
    return ok;
}

} // namespace

namespace {

// The per-user directory of shared copies, open; -1 when it cannot be made
// or is not private.
int open_shared_dir(int user_dir)
{
    if (user_dir < 0 || !is_private_dir(user_dir))
        return -1;
    if (mkdirat(user_dir, "shared", 0700) != 0 && errno != EEXIST)
        return -1;
    int shared = openat(user_dir, "shared", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (shared >= 0 && !is_private_dir(shared)) {
        close(shared);
        return -1;
    }
    return shared;
}

// Puts the copy of `file` in place in `shared`, under the name it gets in
// `copy`: a copy that is there is taken as it is, by name and size, and
// one that is not is checked as it is written.
bool shared_copy_in_place(int shared, const stored_file *file, std::string *copy)
{
    *copy = stored_shared_name(file);
    return is_complete(shared, *copy, file->size) || write_copy(shared, *copy, file);
}

} // namespace

int place_shared_copy(int user_dir, const stored_file *file)
{
    int shared = open_shared_dir(user_dir);
    if (shared < 0)
        return -1;
    std::string copy;
    int result = shared_copy_in_place(shared, file, &copy) ? 0 : -1;
    close(shared);
    return result;
}

int link_shared_copy(int user_dir, int dir, const char *name, const stored_file *file)
{
    if (is_complete(dir, name, file->size))
        return 0;
    int shared = open_shared_dir(user_dir);
    if (shared < 0)
        return -1;
    int result = -1;
    std::string copy;
    if (shared_copy_in_place(shared, file, &copy)) {
        if (linkat(shared, copy.c_str(), dir, name, 0) == 0)
            result = 0;
        // A concurrent start may have put it there first.
        else if (errno == EEXIST && is_complete(dir, name, file->size))
            result = 0;
        // A copy there that was damaged in place: the whole one replaces it.
        else if (errno == EEXIST) {
            std::string fresh = std::string(name) + ".link-" + std::to_string(getpid());
            unlinkat(dir, fresh.c_str(), 0);
            if (linkat(shared, copy.c_str(), dir, fresh.c_str(), 0) == 0 &&
                renameat(dir, fresh.c_str(), dir, name) == 0)
                result = 0;
            else
                unlinkat(dir, fresh.c_str(), 0);
        }
    }
    close(shared);
    return result;
}
