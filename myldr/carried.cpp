// The launcher's side of running the host on the carried C library.
#include "carried.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <elf.h>
#include <link.h>

#include "libcversion.h"
#include "progpath.h"

// Kept in initialised writable data, under a name the linker keeps, so that
// output mode finds the bytes once in the launcher's image and rewrites
// them without changing the file's length.
__attribute__((used)) char koz_libc_field[libc_field_size] =
    "__ENV_KOZ_LIBC__                        ";

namespace {

// The marker "__ENV_KOZ_LIBC__" fills the first 16 bytes, and the value written in output mode
// starts right after it.
constexpr int field_value_offset = 16;
constexpr char machine_assignment[] = "KOZ_LIBC=machine";

// Turns the major × 1000 + minor form back into text: 2035 becomes "2.35" and 2005 becomes "2.5".
std::string version_text(int version)
{
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000);
}

} // namespace

bool uses_machine_libc()
{
    // The field may be rewritten in the file after compilation, so it is read through a volatile
    // view instead of being folded into its initial spaces.
    const volatile char *field = koz_libc_field;
    for (int i = 0; machine_assignment[i]; ++i)
        if (field[field_value_offset + i] != machine_assignment[i])
            return false;
    // The byte after the 16 compared characters must end the value, so a longer word starting with
    // the same text does not match.
    char after = field[field_value_offset + sizeof machine_assignment - 1];
    return after == ' ' || after == '\0';
}

int needed_libc_version()
{
    // Taken from the C library headers at build time: version 2.35 gives 2035.
    return __GLIBC__ * 1000 + __GLIBC_MINOR__;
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
    // Empty, "." and ".." cannot name a file in the folder, and a name equal to the loader's or to
    // a carried library's would collide with that file. Each of these falls back to the loader's
    // stored name.
    if (!*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        std::strcmp(name, stored_loader.name) == 0)
        return stored_loader.name;
    for (unsigned i = 0; i < stored_c_library_count; ++i)
        if (std::strcmp(name, stored_c_library[i]->name) == 0)
            return stored_loader.name;
    return name;
}

namespace {

char **loader_argv(const char *loader, const char *search, const char *preload, const char *host, char **argv)
{
    int argc = 0;
    while (argv[argc])
        ++argc;
    // Needs at most nine fixed items, argc - 1 program arguments and the null end, so argc + 10
    // slots leave room; calloc zeroes the rest.
    char **v = static_cast<char **>(std::calloc(static_cast<size_t>(argc) + 10, sizeof(char *)));
    // Copied because the caller passes the buffer of a local string that is destroyed when
    // carried_loader_argv returns, while the vector outlives it.
    char *path = search ? strdup(search) : nullptr;
    if (!v || (search && !path))
        return nullptr;
    int n = 0;
    v[n++] = const_cast<char *>(loader);
    if (search) {
        v[n++] = const_cast<char *>("--library-path");
        v[n++] = path;
        v[n++] = const_cast<char *>("--inhibit-cache");
    }
    if (preload) {
        v[n++] = const_cast<char *>("--preload");
        v[n++] = const_cast<char *>(preload);
    }
    // Loader options must come before the host path; everything after the host reaches it as its
    // own arguments, from argv[1] on.
    v[n++] = const_cast<char *>("--argv0");
    v[n++] = argv[0];
    v[n++] = const_cast<char *>(host);
    for (int i = 1; i < argc; ++i)
        v[n++] = argv[i];
    v[n] = nullptr;
    return v;
}

} // namespace

char **carried_loader_argv(const char *loader, const char *dir, const char *host, char **argv, const char *preload)
{
    // Colon-separated with the C library folder first: for dir /d the path is "/d/libc:/d".
    std::string search = std::string(dir) + "/" + c_library_folder + ":" + dir;
    return loader_argv(loader, search.c_str(), preload, host, argv);
}

char **machine_loader_argv(const char *loader, const char *host, char **argv)
{
    return loader_argv(loader, nullptr, nullptr, host, argv);
}

std::string stored_host_interpreter()
{
    // The program headers lie near the start of the file, in its first
    // chunk as the build splits it.
    if (stored_host.chunk_count == 0)
        return std::string();
    const unsigned char *data = stored_host.chunks[0];
    size_t size = stored_host.chunk_sizes[0];
    ElfW(Ehdr) header;
    if (size < sizeof header)
        return std::string();
    std::memcpy(&header, data, sizeof header);
    // e_phentsize must equal this build's Phdr size, so that copying each entry below reads the
    // layout it expects.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phentsize != sizeof(ElfW(Phdr)))
        return std::string();
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        size_t at = header.e_phoff + static_cast<size_t>(i) * sizeof(ElfW(Phdr));
        // Each program header must lie wholly inside the first chunk; no later chunk is consulted.
        if (at > size || size - at < sizeof(ElfW(Phdr)))
            return std::string();
        ElfW(Phdr) entry;
        std::memcpy(&entry, data + at, sizeof entry);
        if (entry.p_type != PT_INTERP)
            continue;
        // At least two bytes are needed, one character and its terminating zero; strnlen keeps the
        // name within p_filesz even when no zero is present.
        if (entry.p_offset > size || size - entry.p_offset < entry.p_filesz || entry.p_filesz < 2)
            return std::string();
        const char *text = reinterpret_cast<const char *>(data + entry.p_offset);
        std::string name(text, strnlen(text, entry.p_filesz));
        // Only the first PT_INTERP is used, and only an absolute path is accepted.
        return name[0] == '/' ? name : std::string();
    }
    return std::string();
}
