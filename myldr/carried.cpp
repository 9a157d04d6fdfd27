// The launcher's side of running the host on the carried C library.
#include "carried.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "progpath.h"

// Kept in initialised writable data, under a name the linker keeps, so that
// output mode finds the bytes once in the launcher's image and rewrites
// them without changing the file's length.
__attribute__((used)) char koz_libc_field[libc_field_size] =
    "__ENV_KOZ_LIBC__                        ";

namespace {

constexpr int field_value_offset = 16;
constexpr char machine_assignment[] = "KOZ_LIBC=machine";

// Where distributions keep the C library that their loader loads: Debian's
// multiarch folders first, then the 64-bit folders of Red Hat and SUSE,
// then the plain ones of Arch and others.
constexpr const char *machine_libc_paths[] = {
    "/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6",
    "/lib64/libc.so.6",                "/usr/lib64/libc.so.6",
    "/lib/libc.so.6",                  "/usr/lib/libc.so.6",
};

// The release that a libc.so.6 says it is in the banner it prints when
// run ("GNU C Library (...) stable release version 2.31."), or 0.
int release_named(const unsigned char *bytes, size_t size)
{
    static const char tag[] = "release version 2.";
    constexpr size_t tag_length = sizeof tag - 1;
    const void *found = memmem(bytes, size, tag, tag_length);
    if (!found)
        return 0;
    const unsigned char *p = static_cast<const unsigned char *>(found) + tag_length;
    const unsigned char *end = bytes + size;
    int minor = 0, digits = 0;
    while (p < end && *p >= '0' && *p <= '9' && digits < 4) {
        minor = minor * 10 + (*p - '0');
        ++p;
        ++digits;
    }
    return digits > 0 ? 2000 + minor : 0;
}

// The highest "GLIBC_2.N" version that `bytes` names: the version
// definitions of a libc.so.6 name every release that added an interface
// (not every release does), for a C library without the banner.
int highest_version_named(const unsigned char *bytes, size_t size)
{
    static const char tag[] = "GLIBC_2.";
    constexpr size_t tag_length = sizeof tag - 1;
    int best = 0;
    const unsigned char *at = bytes;
    const unsigned char *end = bytes + size;
    while (at < end) {
        const void *found = memmem(at, static_cast<size_t>(end - at), tag, tag_length);
        if (!found)
            break;
        const unsigned char *p = static_cast<const unsigned char *>(found) + tag_length;
        int minor = 0, digits = 0;
        while (p < end && *p >= '0' && *p <= '9' && digits < 4) {
            minor = minor * 10 + (*p - '0');
            ++p;
            ++digits;
        }
        // Only whole names: "GLIBC_2.31" and "GLIBC_2.2.5", not text that
        // goes on.
        if (digits > 0 && p < end && (*p == '\0' || *p == '.') && 2000 + minor > best)
            best = 2000 + minor;
        at = p;
    }
    return best;
}

std::string version_text(int version)
{
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000);
}

} // namespace

bool uses_machine_libc()
{
    const volatile char *field = koz_libc_field;
    for (int i = 0; machine_assignment[i]; ++i)
        if (field[field_value_offset + i] != machine_assignment[i])
            return false;
    char after = field[field_value_offset + sizeof machine_assignment - 1];
    return after == ' ' || after == '\0';
}

int needed_libc_version()
{
    return __GLIBC__ * 1000 + __GLIBC_MINOR__;
}

int machine_libc_version()
{
    for (const char *path : machine_libc_paths) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        int version = 0;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            size_t size = static_cast<size_t>(st.st_size);
            void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
                const unsigned char *bytes = static_cast<const unsigned char *>(map);
                version = release_named(bytes, size);
                if (!version)
                    version = highest_version_named(bytes, size);
                munmap(map, size);
            }
        }
        close(fd);
        if (version)
            return version;
    }
    return 0;
}

bool machine_libc_suffices(const char *program)
{
    int needed = needed_libc_version();
    int machine = machine_libc_version();
    if (machine >= needed)
        return true;
    std::fprintf(stderr, "%s: needs the GNU C library %s or newer; this machine has %s\n",
                 path_basename(program), version_text(needed).c_str(),
                 machine ? version_text(machine).c_str() : "none");
    return false;
}

const char *loader_name(const char *program_file)
{
    const char *name = path_basename(program_file);
    if (!*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        std::strcmp(name, stored_loader.name) == 0)
        return stored_loader.name;
    for (unsigned i = 0; i < stored_c_library_count; ++i)
        if (std::strcmp(name, stored_c_library[i]->name) == 0)
            return stored_loader.name;
    return name;
}

char **carried_loader_argv(const char *loader, const char *dir, const char *host, char **argv)
{
    int argc = 0;
    while (argv[argc])
        ++argc;
    std::string search = std::string(dir) + "/" + c_library_folder + ":" + dir;
    char **v = static_cast<char **>(std::calloc(static_cast<size_t>(argc) + 8, sizeof(char *)));
    char *path = strdup(search.c_str());
    if (!v || !path)
        return nullptr;
    int n = 0;
    v[n++] = const_cast<char *>(loader);
    v[n++] = const_cast<char *>("--library-path");
    v[n++] = path;
    v[n++] = const_cast<char *>("--inhibit-cache");
    v[n++] = const_cast<char *>("--argv0");
    v[n++] = argv[0];
    v[n++] = const_cast<char *>(host);
    for (int i = 1; i < argc; ++i)
        v[n++] = argv[i];
    v[n] = nullptr;
    return v;
}
