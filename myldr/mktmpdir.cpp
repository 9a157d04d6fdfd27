// The private temporary directory.
#include "mktmpdir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control.h"
#include "env.h"
#include "progpath.h"
#include "sha1.h"

namespace {

constexpr const char *base_variables[] = {"TMPDIR", "TEMP", "TMP"};
constexpr const char *fixed_bases[] = {"/tmp", "."};
constexpr const char *user_variables[] = {"USER", "USERNAME"};
constexpr const char *library_variables[] = {
    "LD_LIBRARY_PATH", "LIBPATH", "LIBRARY_PATH", "PATH", "DYLD_LIBRARY_PATH",
};
constexpr char list_separator = ':';

// Whole-file reads; a packed executable is several megabytes and is
// digested at every start.
constexpr size_t digest_read_size = 64 * 1024;

char *concat(const char *a, const char *b, const char *c)
{
    size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c);
    char *s = static_cast<char *>(std::malloc(la + lb + lc + 1));
    if (!s)
        return nullptr;
    std::memcpy(s, a, la);
    std::memcpy(s + la, b, lb);
    std::memcpy(s + la + lb, c, lc + 1);
    return s;
}

// The password database names the effective user even when USER was left
// behind by su or set by the caller; the variables are only a fallback.
char *user_name()
{
    const char *name = nullptr;
    if (struct passwd *pw = getpwuid(geteuid()))
        name = pw->pw_name;
    if (!name || !*name) {
        name = "SYSTEM";
        for (const char *var : user_variables) {
            if (const char *value = env_get(var)) {
                name = value;
                break;
            }
        }
    }
    char *clean = strdup(name);
    if (clean)
        clean_user_name(clean);
    return clean;
}

bool is_writable_dir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK) == 0;
}

const char *base_directory()
{
    for (const char *var : base_variables) {
        const char *value = env_get(var);
        if (value && is_writable_dir(value))
            return value;
    }
    for (const char *dir : fixed_bases)
        if (is_writable_dir(dir))
            return dir;
    return nullptr;
}

// A file that cannot be opened is digested as empty input, so every such
// program of the user shares one cache name; a read error ends the digest.
void digest_file_hex(const char *path, char hex[2 * sha1_digest_size + 1])
{
    sha1_context context;
    sha1_init(&context);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        static unsigned char buffer[digest_read_size];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0)
            sha1_update(&context, buffer, static_cast<size_t>(got));
        close(fd);
    }
    unsigned char digest[sha1_digest_size];
    sha1_final(digest, &context);
    for (int i = 0; i < sha1_digest_size; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
}

void prefix_library_variables(const char *dir)
{
    const char separator[] = {list_separator, '\0'};
    for (const char *var : library_variables) {
        const char *old = env_get(var);
        if (old && *old) {
            if (char *value = concat(dir, separator, old))
                env_set(var, value);
        } else {
            env_set(var, dir);
        }
    }
}

} // namespace

void clean_user_name(char *name)
{
    for (char *p = name; *p; ++p) {
        bool alnum = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                     (*p >= '0' && *p <= '9');
        if (!alnum)
            *p = '_';
    }
}

int check_private_dir(const char *program, const char *dir)
{
    struct stat st;
    if (lstat(dir, &st) != 0) {
        std::fprintf(stderr, "%s: temporary directory %s cannot be examined: %s - aborting.\n",
                     program, dir, std::strerror(errno));
        return -1;
    }
    const char *problem = nullptr;
    char owner[96];
    if (S_ISLNK(st.st_mode)) {
        problem = "a symbolic link";
    } else if (!S_ISDIR(st.st_mode)) {
        problem = "not a directory";
    } else if (st.st_uid != geteuid()) {
        std::snprintf(owner, sizeof owner, "owned by user %lu, not by user %lu",
                      static_cast<unsigned long>(st.st_uid),
                      static_cast<unsigned long>(geteuid()));
        problem = owner;
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        problem = "writable by group or others";
    }
    if (!problem)
        return 0;
    std::fprintf(stderr, "%s: temporary directory %s is unsafe (%s) - aborting.\n", program,
                 dir, problem);
    return -1;
}

int create_private_dir(const char *program, const char *dir)
{
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr,
                     "%s: creation of private temporary subdirectory %s failed - aborting "
                     "with %i.\n",
                     program, dir, errno);
        return -1;
    }
    return check_private_dir(program, dir);
}

char *make_private_dir(char **argv)
{
    const char *program = argv[0];

    const char *preset = env_get("KOZ_TEMP");
    if (preset && *preset)
        return strdup(preset);

    char *user = user_name();
    const char *base = base_directory();
    if (!base) {
        std::fprintf(stderr,
                     "%s: no writable directory for temporary files (tried TMPDIR, TEMP, "
                     "TMP, /tmp and .) - aborting.\n",
                     program);
        return nullptr;
    }
    char *user_dir = user ? concat(base, "/koz-", user) : nullptr;
    if (!user_dir) {
        std::fprintf(stderr, "%s: out of memory - aborting.\n", program);
        return nullptr;
    }
    if (create_private_dir(program, user_dir) != 0)
        return nullptr;

    const char *path = env_get("PATH");
    char *program_file = find_program(argv[0], path ? strdup(path) : nullptr);
    if (!program_file)
        program_file = argv[0];

    char leaf[64];
    if (clean_requested()) {
        env_set("KOZ_CLEAN", "1");
        std::snprintf(leaf, sizeof leaf, "temp-%u", static_cast<unsigned>(getpid()));
    } else {
        char hex[2 * sha1_digest_size + 1];
        digest_file_hex(program_file, hex);
        std::snprintf(leaf, sizeof leaf, "cache-%s", hex);
    }
    char *dir = concat(user_dir, "/", leaf);
    if (!dir) {
        std::fprintf(stderr, "%s: out of memory - aborting.\n", program);
        return nullptr;
    }

    env_set("KOZ_TEMP", dir);
    prefix_library_variables(dir);
    return dir;
}
