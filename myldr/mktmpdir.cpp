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
#include "report.h"
#include "sha1.h"

namespace {

constexpr const char *base_variables[] = {"TMPDIR", "TEMP", "TMP"};
constexpr const char *fixed_bases[] = {"/tmp", "."};
constexpr const char *user_variables[] = {"USER", "USERNAME"};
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
// behind by su or set by the caller; the variables are only a fallback, and
// an empty one counts as unset.
char *user_name()
{
    const char *name = nullptr;
    if (struct passwd *pw = getpwuid(geteuid()))
        name = pw->pw_name;
    for (const char *var : user_variables) {
        if (name && *name)
            break;
        name = env_get(var);
    }
    if (!name || !*name)
        name = "SYSTEM";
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

} // namespace

// The host finds the shared libraries placed in the private directory
// through the dynamic loader's search path, which it reads once, at the
// host's start.  The value the user had travels beside it, so that the host
// puts it back for the program and every process the program starts.
void prefix_library_path(const char *dir)
{
    const char separator[] = {list_separator, '\0'};
    const char *old = env_get(library_path_variable);
    if (old) {
        env_set_raw(saved_library_path_variable, old);
        if (char *value = concat(dir, separator, old))
            env_set(library_path_variable, *old ? value : dir);
    } else {
        env_unset(saved_library_path_variable);
        env_set(library_path_variable, dir);
    }
}

namespace {

// Why the directory `st` describes cannot be private to the effective user,
// or null when it is private.  Texts with numbers are written into `buffer`.
const char *dir_problem(const struct stat &st, char *buffer, size_t size)
{
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "it is not a directory";
    if (st.st_uid != geteuid()) {
        std::snprintf(buffer, size, "it is owned by user %lu, not by user %lu",
                      static_cast<unsigned long>(st.st_uid),
                      static_cast<unsigned long>(geteuid()));
        return buffer;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        std::snprintf(buffer, size, "it is open to group or others (mode %04o)",
                      static_cast<unsigned>(st.st_mode & 07777));
        return buffer;
    }
    return nullptr;
}

enum class made { yes, refused, failed };

// Creates `user_dir` and `dir` below it, both 0700, unless they exist.  A
// cleaning run removes its per-user directory once that is empty, which may
// happen between the two steps; the per-user directory is then made again.
// A directory that is there but not private comes back as refused, with its
// path in `refused_dir` and the reason in `problem`.  Each attempt costs a
// few system calls, so the bound is generous: on a loaded machine a
// remover may win the race many times in a row.
made make_user_and_private_dir(const char *program, const char *user_dir, const char *dir,
                               const char **refused_dir, char *problem, size_t size)
{
    constexpr int attempts = 10000;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (mkdir(user_dir, 0700) != 0 && errno != EEXIST) {
            report_errno(program, "creating directory", user_dir, errno);
            return made::failed;
        }
        struct stat st;
        if (lstat(user_dir, &st) != 0) {
            if (errno == ENOENT)
                continue;
            report_errno(program, "examining directory", user_dir, errno);
            return made::failed;
        }
        if (const char *why = dir_problem(st, problem, size)) {
            if (why != problem)
                std::snprintf(problem, size, "%s", why);
            *refused_dir = user_dir;
            return made::refused;
        }
        if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
            if (errno == ENOENT)
                continue;
            report_errno(program, "creating directory", dir, errno);
            return made::failed;
        }
        if (lstat(dir, &st) != 0) {
            report_errno(program, "examining directory", dir, errno);
            return made::failed;
        }
        if (const char *why = dir_problem(st, problem, size)) {
            if (why != problem)
                std::snprintf(problem, size, "%s", why);
            *refused_dir = dir;
            return made::refused;
        }
        return made::yes;
    }
    report_error(program, "creating directory", dir,
                 "its parent directory was removed at every attempt");
    return made::failed;
}

// A directory of this run's own, for when the shared one is refused: no
// other user can have made it or can predict its name.  It is a per-user
// directory in form, so it goes away with the run's own directory.
char *make_fresh_private_dir(const char *program, const char *base, const char *user)
{
    char *pattern = concat(base, "/koz-", user);
    char *fresh = pattern ? concat(pattern, ".XXXXXX", "") : nullptr;
    if (!fresh) {
        report_error(program, "creating a temporary directory", nullptr, "out of memory");
        return nullptr;
    }
    if (!mkdtemp(fresh)) {
        report_errno(program, "creating directory", fresh, errno);
        return nullptr;
    }
    char leaf[32];
    std::snprintf(leaf, sizeof leaf, "temp-%u", static_cast<unsigned>(getpid()));
    char *dir = concat(fresh, "/", leaf);
    if (!dir) {
        report_error(program, "creating a temporary directory", nullptr, "out of memory");
        return nullptr;
    }
    if (mkdir(dir, 0700) != 0) {
        report_errno(program, "creating directory", dir, errno);
        return nullptr;
    }
    return dir;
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
        report_errno(program, "examining directory", dir, errno);
        return -1;
    }
    char buffer[96];
    if (const char *problem = dir_problem(st, buffer, sizeof buffer)) {
        report_error(program, "using directory", dir, problem);
        return -1;
    }
    return 0;
}

int create_private_dir(const char *program, const char *dir)
{
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        report_errno(program, "creating directory", dir, errno);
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
        report_error(program, "choosing a directory for temporary files", nullptr,
                     "none of TMPDIR, TEMP, TMP, /tmp and . is a writable directory");
        return nullptr;
    }
    if (!user) {
        report_error(program, "naming the private directory", nullptr, "out of memory");
        return nullptr;
    }

    const char *path = env_get("PATH");
    char *program_file = find_program(argv[0], path ? strdup(path) : nullptr);
    if (!program_file)
        program_file = argv[0];

    char leaf[64];
    if (clean_requested()) {
        request_clean();
        std::snprintf(leaf, sizeof leaf, "temp-%u", static_cast<unsigned>(getpid()));
    } else {
        char hex[2 * sha1_digest_size + 1];
        digest_file_hex(program_file, hex);
        std::snprintf(leaf, sizeof leaf, "cache-%s", hex);
    }
    char *user_dir = concat(base, "/koz-", user);
    char *dir = user_dir ? concat(user_dir, "/", leaf) : nullptr;
    if (!dir) {
        report_error(program, "naming the private directory", nullptr, "out of memory");
        return nullptr;
    }

    const char *refused = nullptr;
    char problem[96];
    switch (make_user_and_private_dir(program, user_dir, dir, &refused, problem,
                                      sizeof problem)) {
    case made::yes:
        break;
    case made::failed:
        return nullptr;
    case made::refused:
        // Anyone can make the shared name first; that must not stop the
        // user's programs, so this run works in a directory of its own.
        dir = make_fresh_private_dir(program, base, user);
        if (!dir)
            return nullptr;
        request_clean();
        std::fprintf(stderr, "%s: warning: not using directory '%s' (%s); working in '%s'\n",
                     program, refused, problem, dir);
        break;
    }

    env_set("KOZ_TEMP", dir);
    return dir;
}
