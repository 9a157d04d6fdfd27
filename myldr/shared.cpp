// Per-user shared copies of the stored files.
//
// Every packed program carries the same interpreter library and host.  A
// cache directory gets them as hard links to one copy per user, kept in the
// directory "shared" beside the cache directories, so that a further
// program costs two links instead of megabytes.  A copy is named by its
// stored name and the SHA-1 of its content, so programs built with another
// interpreter or host never meet it.
//
// The copies are trusted by name and size for the reason the cache files
// are: nobody else can write below the per-user directory, which must be
// private in fact before anything is shared there.  A copy is written under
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

#include "env.h"
#include "sha1.h"

namespace {

bool is_private_dir(const std::string &dir)
{
    struct stat st;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

bool is_complete(const std::string &path, uint32_t size)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size == static_cast<off_t>(size);
}

std::string content_digest(const stored_file *file)
{
    sha1_context context;
    sha1_init(&context);
    for (uint32_t i = 0; i < file->chunk_count; ++i)
        sha1_update(&context, file->chunks[i], file->chunk_sizes[i]);
    unsigned char digest[sha1_digest_size];
    sha1_final(digest, &context);
    char hex[2 * sha1_digest_size + 1];
    for (int i = 0; i < sha1_digest_size; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

bool write_copy(const std::string &path, const stored_file *file)
{
    std::string partial = path + ".part-" + std::to_string(getpid());
    unlink(partial.c_str());
    int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0)
        return false;
    bool ok = true;
    for (uint32_t i = 0; ok && i < file->chunk_count; ++i) {
        const unsigned char *bytes = file->chunks[i];
        size_t left = file->chunk_sizes[i];
        while (ok && left > 0) {
            ssize_t done = write(fd, bytes, left);
            if (done < 0 && errno == EINTR)
                continue;
            ok = done > 0;
            if (ok) {
                bytes += done;
                left -= static_cast<size_t>(done);
            }
        }
    }
    // The creation mode was narrowed by the umask.
    ok = fchmod(fd, 0755) == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(partial.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(partial.c_str());
    return ok;
}

} // namespace

int link_shared_copy(const char *dir, const char *name, const stored_file *file)
{
    std::string target = std::string(dir) + "/" + name;
    if (is_complete(target, file->size))
        return 0;

    // Only for a cache directory below the per-user directory "koz-<user>"
    // that the launcher made: a directory named by the user may lie
    // anywhere, and a cleaning run leaves nothing behind.
    if (env_get("KOZ_GLOBAL_TEMP"))
        return -1;
    std::string parent(dir);
    size_t slash = parent.find_last_of('/');
    if (slash == std::string::npos || slash == 0 || parent.compare(slash + 1, 6, "cache-") != 0)
        return -1;
    parent.resize(slash);
    size_t base = parent.find_last_of('/');
    if (parent.compare(base == std::string::npos ? 0 : base + 1, 4, "koz-") != 0 ||
        !is_private_dir(parent))
        return -1;

    std::string shared = parent + "/shared";
    if (mkdir(shared.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    if (!is_private_dir(shared))
        return -1;

    std::string copy = shared + "/" + file->name + "-" + content_digest(file);
    if (!is_complete(copy, file->size) && !write_copy(copy, file))
        return -1;
    if (link(copy.c_str(), target.c_str()) == 0)
        return 0;
    // A concurrent start may have put it there first.
    return errno == EEXIST && is_complete(target, file->size) ? 0 : -1;
}
