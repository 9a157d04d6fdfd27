// Reading a GNU C library's version from its file.
#include "libcversion.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Debian's multiarch folders first, then the 64-bit folders of Red Hat and
// SUSE, then the plain ones of Arch and others.
constexpr const char *machine_libc_paths[] = {
    "/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6",
    "/lib64/libc.so.6",                "/usr/lib64/libc.so.6",
    "/lib/libc.so.6",                  "/usr/lib/libc.so.6",
};

// The minor version in the digits at `p` (at most four), or -1.
int minor_at(const unsigned char *p, const unsigned char *end, const unsigned char **after)
{
    // Reads at most four digits, so for "31." at `p` it returns 31 and leaves `*after` on the dot;
    // with no digit it returns -1, which both callers treat as no version.
    int minor = 0, digits = 0;
    while (p < end && *p >= '0' && *p <= '9' && digits < 4) {
        minor = minor * 10 + (*p - '0');
        ++p;
        ++digits;
    }
    *after = p;
    return digits > 0 ? minor : -1;
}

int release_named(const unsigned char *bytes, size_t size)
{
    // Only the first banner in the file counts; its minor goes onto 2000, so "release version
    // 2.35." gives 2035.
    static const char tag[] = "release version 2.";
    constexpr size_t tag_length = sizeof tag - 1;
    const void *found = memmem(bytes, size, tag, tag_length);
    if (!found)
        return 0;
    const unsigned char *after;
    int minor = minor_at(static_cast<const unsigned char *>(found) + tag_length, bytes + size, &after);
    return minor >= 0 ? 2000 + minor : 0;
}

int highest_version_named(const unsigned char *bytes, size_t size)
{
    static const char tag[] = "GLIBC_2.";
    constexpr size_t tag_length = sizeof tag - 1;
    int best = 0;
    const unsigned char *at = bytes;
    const unsigned char *end = bytes + size;
    // Every occurrence is examined and the highest kept; "GLIBC_2.2.5" counts as 2002, since the
    // digits stop at the second dot.
    while (at < end) {
        const void *found = memmem(at, static_cast<size_t>(end - at), tag, tag_length);
        if (!found)
            break;
        const unsigned char *after;
        int minor = minor_at(static_cast<const unsigned char *>(found) + tag_length, end, &after);
        // Only whole names ("GLIBC_2.30", "GLIBC_2.2.5"), not text that
        // goes on.
        if (minor >= 0 && after < end && (*after == '\0' || *after == '.') && 2000 + minor > best)
            best = 2000 + minor;
        // Resumes past the digits read, or just past the tag when there were none, so each pass
        // moves forward and the loop ends.
        at = after;
    }
    return best;
}

} // namespace

int libc_version_in(const unsigned char *bytes, size_t size)
{
    int version = release_named(bytes, size);
    // The banner is preferred because the interface names can lag behind the release.
    return version ? version : highest_version_named(bytes, size);
}

int libc_version_of_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    int version = 0;
    // Only a non-empty regular file is mapped; anything else, or a failed map, gives 0.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        size_t size = static_cast<size_t>(st.st_size);
        void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            version = libc_version_in(static_cast<const unsigned char *>(map), size);
            // The version is a plain int, so nothing points into the mapping once it is unmapped.
            munmap(map, size);
        }
    }
    close(fd);
    return version;
}

int machine_libc_version()
{
    // A file that is missing or names no version gives 0, and the search goes on to the next path.
    for (const char *path : machine_libc_paths)
        if (int version = libc_version_of_file(path))
            return version;
    return 0;
}
