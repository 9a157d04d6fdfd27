// Program location and path helpers.
#include "progpath.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "env.h"

namespace {

constexpr char separator = '/';
constexpr char list_separator = ':';

// The kernel resolves /proc/self/exe to the file actually being run, which
// is the one whose digest names the cache and whose payload the boot script
// reads.  readlink() fills the buffer without a terminator and truncates
// silently, so a result that fills the buffer is retried with a larger one.
char *self_path()
{
    // Starts at 1024 bytes and quadruples after each filled buffer (1024, 4096, 16384, 65536,
    // 262144, 1048576); once a 1 MiB buffer is filled the read gives up with null.
    size_t size = path_buffer_size;
    for (;;) {
        char *buffer = static_cast<char *>(std::malloc(size));
        if (!buffer)
            return nullptr;
        ssize_t length = readlink("/proc/self/exe", buffer, size);
        if (length <= 0) {
            std::free(buffer);
            return nullptr;
        }
        // A length equal to the size may have been cut short, so only a shorter one is taken as
        // whole, and its terminator goes in the spare byte.
        if (static_cast<size_t>(length) < size) {
            buffer[length] = '\0';
            return buffer;
        }
        std::free(buffer);
        if (size >= 1024 * 1024)
            return nullptr;
        size *= 4;
    }
}

// stat follows links, so a link to an executable regular file counts too.
bool is_executable_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// Returns the caller's own pointer, where publish_copy returns a new strdup copy.
char *publish(char *path)
{
    env_set("KOZ_PROGNAME", path);
    return path;
}

char *publish_copy(const char *path)
{
    env_set("KOZ_PROGNAME", path);
    return strdup(path);
}

} // namespace

char *find_program(char *name, char *search)
{
    // The /proc answer wins over argv[0] and PATH; the search list is used only when it cannot be
    // read.
    if (char *self = self_path()) {
        env_set("KOZ_PROGNAME", self);
        return self;
    }
    return find_program_on_path(name, search);
}

char *locate_program(char *name)
{
    const char *path = env_get("PATH");
    return find_program(name, path ? strdup(path) : nullptr);
}

char *find_program_on_path(char *name, char *search)
{
    const char *temp = env_get("KOZ_TEMP");

    // A name holding any "/", relative or absolute, is taken as it stands, unchecked.
    if (std::strchr(name, separator))
        return publish(name);

    size_t name_len = std::strlen(name);
    char candidate[path_buffer_size];
    char *element = search;
    while (element) {
        char *end = std::strchr(element, list_separator);
        if (end)
            *end = '\0';
        char *next = end ? end + 1 : nullptr;

        // An empty element, as in "a::b" or a leading ":", stands for the current directory.
        char current[] = ".";
        char *dir = element[0] ? element : current;
        // The directory named by KOZ_TEMP is skipped, compared by exact text.
        if (temp && std::strcmp(temp, dir) == 0) {
            element = next;
            continue;
        }
        size_t dir_len = std::strlen(dir);
        // Trailing slashes are cut in place in the search copy: "/usr/bin//" becomes "/usr/bin"
        // before "/name" is added.
        while (dir_len > 0 && dir[dir_len - 1] == separator)
            dir[--dir_len] = '\0';
        // With dir_len 1000 and name_len 30, 1031 >= 1024, so the whole search stops here and
        // falls back on name.
        if (dir_len + name_len + 1 >= sizeof candidate)
            break;
        std::memcpy(candidate, dir, dir_len);
        candidate[dir_len] = separator;
        std::memcpy(candidate + dir_len + 1, name, name_len + 1);
        if (is_executable_file(candidate))
            return publish_copy(candidate);
        element = next;
    }
    // Nothing found: name itself is published and returned, not a copy.
    return publish(name);
}

// "/usr/bin/x" gives "x"; a path ending in "/" gives the empty string at its end.
char *path_basename(char *path)
{
    char *base = path;
    for (char *p = path; *p; ++p)
        if (*p == separator)
            base = p + 1;
    return base;
}

const char *path_basename(const char *path)
{
    return path_basename(const_cast<char *>(path));
}

char *path_dirname(const char *path)
{
    static char buffer[path_buffer_size];

    if (!path || !*path)
        return strdup(".");

    // For "/a/b/" the trailing "/" is passed, then "b", then the run of slashes before it, leaving
    // length 2: "/a".
    const char *p = path + std::strlen(path) - 1;
    while (p > path && *p == separator)
        --p;
    while (p > path && *p != separator)
        --p;
    // Back at the start: "x" gives ".", "/x" gives "/".
    if (p == path)
        return strdup(*path == separator ? "/" : ".");

    while (p > path && *p == separator)
        --p;
    size_t length = static_cast<size_t>(p - path) + 1;
    if (length + 1 > sizeof buffer)
        return nullptr;
    std::memcpy(buffer, path, length);
    buffer[length] = '\0';
    return buffer;
}
