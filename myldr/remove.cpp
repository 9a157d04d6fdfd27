// Private directory removal.  The walk goes through directory descriptors
// and never follows a symbolic link: a link found inside the directory is
// removed as a link, and a directory that has been replaced by a link is
// not entered.
#include "remove.h"

#include <cstring>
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

void remove_private_dir(const char *dir)
{
    if (!clean_requested() || !dir || !*dir)
        return;
    const char *parent = path_dirname(dir);
    if (!parent)
        return;
    if (std::strncmp(path_basename(parent), user_dir_prefix, sizeof user_dir_prefix - 1) != 0)
        return;
    remove_tree(dir, true);
    // Only what is this run's own goes: the per-user directory also holds
    // the identity records and the shared copies of the user's other
    // programs, so it goes only once it is empty.
    rmdir(parent);
}
