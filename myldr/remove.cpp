// Private directory removal.  The walk goes through directory descriptors
// and never follows a symbolic link: a link found inside the directory is
// removed as a link, and a directory that has been replaced by a link is
// not entered.
#include "remove.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control.h"
#include "progpath.h"

namespace {

constexpr char user_dir_prefix[] = "koz-";

// Takes ownership of `fd`.
void clear_dir(int fd, bool recurse)
{
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (!recurse)
                continue;
            int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                clear_dir(sub, true);
            unlinkat(dirfd(dir), name, AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(dir), name, 0);
        }
    }
    closedir(dir);
}

} // namespace

void remove_tree(const char *dir, bool recurse)
{
    if (!dir || !*dir)
        return;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    clear_dir(fd, recurse);
    rmdir(dir);
}

namespace {

constexpr char proc_fd_prefix[] = "/proc/self/fd/";

// The per-user directory of the private directory `dir`: opened by path, or
// the descriptor that a path of the form /proc/self/fd/N/LEAF leads
// through; its path in `user_path` (what /proc says for a held one).
// Returns the descriptor (the caller closes an opened one, `opened`), or -1.
int user_dir_of(const char *dir, std::string *user_path, bool *opened)
{
    size_t prefix = sizeof proc_fd_prefix - 1;
    if (std::strncmp(dir, proc_fd_prefix, prefix) == 0) {
        char *end = nullptr;
        long fd = std::strtol(dir + prefix, &end, 10);
        if (end == dir + prefix || *end != '/' || fd < 0 || fd > INT_MAX)
            return -1;
        char link[64], target[PATH_MAX];
        std::snprintf(link, sizeof link, "%s%ld", proc_fd_prefix, fd);
        ssize_t length = readlink(link, target, sizeof target - 1);
        if (length <= 0)
            return -1;
        user_path->assign(target, static_cast<size_t>(length));
        *opened = false;
        return static_cast<int>(fd);
    }
    const char *parent = path_dirname(dir);
    if (!parent)
        return -1;
    user_path->assign(parent);
    *opened = true;
    return open(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

void remove_private_dir(const char *dir)
{
    if (!clean_requested() || !dir || !*dir)
        return;
    std::string user_path;
    bool opened = false;
    int user_fd = user_dir_of(dir, &user_path, &opened);
    if (user_fd < 0)
        return;
    const char *leaf = path_basename(dir);
    if (std::strncmp(path_basename(user_path.c_str()), user_dir_prefix, sizeof user_dir_prefix - 1) == 0 &&
        *leaf && std::strcmp(leaf, "..") != 0 && std::strcmp(leaf, ".") != 0) {
        int sub = openat(user_fd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
            clear_dir(sub, true);
        unlinkat(user_fd, leaf, AT_REMOVEDIR);
        // Only what is this run's own goes: the per-user directory also
        // holds the identity records and the shared copies of the user's
        // other programs, so it goes only once it is empty, and only when
        // its name still leads to the directory that was held.
        struct stat held, named;
        if (fstat(user_fd, &held) == 0 && lstat(user_path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            rmdir(user_path.c_str());
    }
    if (opened)
        close(user_fd);
}
