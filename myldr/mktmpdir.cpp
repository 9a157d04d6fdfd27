// The private temporary directory.
#include "mktmpdir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "control.h"
#include "env.h"
#include "identity.h"
#include "progpath.h"
#include "report.h"
#include "sha1.h"
#include "start.h"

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

} // namespace

char *passwd_name(const char *passwd, uid_t uid)
{
    FILE *file = std::fopen(passwd, "re");
    if (!file)
        return nullptr;
    char *found = nullptr;
    char *line = nullptr;
    size_t room = 0;
    while (!found && getline(&line, &room, file) > 0) {
        // name:password:uid:...; NIS's "+" and "-" lines name no one.
        char *first = std::strchr(line, ':');
        char *second = first ? std::strchr(first + 1, ':') : nullptr;
        if (!second || first == line || line[0] == '+' || line[0] == '-')
            continue;
        char *end = nullptr;
        errno = 0;
        unsigned long number = std::strtoul(second + 1, &end, 10);
        if (errno == 0 && end != second + 1 && *end == ':' && number == uid) {
            *first = '\0';
            found = strdup(line);
        }
    }
    std::free(line);
    std::fclose(file);
    return found;
}

namespace {

// The password database names the effective user even when USER was left
// behind by su or set by the caller; the variables are only a fallback, and
// an empty one counts as unset.
char *user_name()
{
    const char *name = passwd_name("/etc/passwd", geteuid());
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

// The host and the extension libraries are started and mapped from the
// private directory: a file system mounted noexec (a common hardening of
// /tmp and of TMPDIR) refuses both.
bool allows_exec(const char *path)
{
    struct statvfs vfs;
    return statvfs(path, &vfs) != 0 || !(vfs.f_flag & ST_NOEXEC);
}

// Where the file system that holds `dir` is mounted, from the mount table:
// the mount of its device whose mount point leads to it, for a message.
void mount_point_of(const char *dir, char *out, size_t size)
{
    std::snprintf(out, size, "?");
    struct stat st;
    char real[PATH_MAX];
    if (stat(dir, &st) != 0 || !realpath(dir, real))
        return;
    FILE *table = std::fopen("/proc/self/mountinfo", "re");
    if (!table)
        return;
    char *line = nullptr;
    size_t room = 0, best = 0;
    while (getline(&line, &room, table) > 0) {
        unsigned major_number = 0, minor_number = 0;
        char point[PATH_MAX];
        if (std::sscanf(line, "%*s %*s %u:%u %*s %4095s", &major_number, &minor_number, point) != 3 ||
            makedev(major_number, minor_number) != st.st_dev)
            continue;
        size_t length = std::strlen(point);
        bool leads = std::strncmp(real, point, length) == 0 &&
                     (real[length] == '/' || real[length] == '\0' || length == 1);
        if (leads && length >= best) {
            best = length;
            std::snprintf(out, size, "%s", point);
        }
    }
    std::free(line);
    std::fclose(table);
}

// The first base directory that is writable and allows running programs.
// One that is writable but mounted noexec is passed over with a note (or,
// when no other will do, named in an error, and `*reported` is set).
const char *base_directory(const char *program, bool *reported)
{
    const char *noexec = nullptr;
    auto usable = [&noexec](const char *dir) {
        if (!dir || !is_writable_dir(dir))
            return false;
        if (allows_exec(dir))
            return true;
        if (!noexec)
            noexec = dir;
        return false;
    };
    const char *found = nullptr;
    for (const char *var : base_variables)
        if (!found && usable(env_get(var)))
            found = env_get(var);
    for (const char *dir : fixed_bases)
        if (!found && usable(dir))
            found = dir;
    if (noexec) {
        char point[PATH_MAX];
        mount_point_of(noexec, point, sizeof point);
        if (found) {
            std::fprintf(stderr,
                         "%s: note: not using directory '%s' (its file system, mounted at '%s', is mounted "
                         "noexec: no program can run from it); working in '%s'\n",
                         program, noexec, point, found);
        } else {
            std::fprintf(stderr,
                         "%s: error choosing a directory for temporary files: '%s' is on a file system "
                         "mounted noexec at '%s', where no program can run, and none of TMPDIR, TEMP, TMP, "
                         "/tmp and . is another writable directory\n",
                         program, noexec, point);
            *reported = true;
        }
    }
    return found;
}

// A file that cannot be opened (fd -1) is digested as empty input, so every
// such program of the user shares one cache name; a read error ends the
// digest.
void digest_fd_hex(int fd, char hex[2 * sha1_digest_size + 1])
{
    sha1_context context;
    sha1_init(&context);
    if (fd >= 0) {
        static unsigned char buffer[digest_read_size];
        off_t at = 0;
        ssize_t got;
        while ((got = pread(fd, buffer, sizeof buffer, at)) > 0 || (got < 0 && errno == EINTR)) {
            if (got < 0)
                continue;
            sha1_update(&context, buffer, static_cast<size_t>(got));
            at += got;
        }
    }
    unsigned char digest[sha1_digest_size];
    sha1_final(digest, &context);
    for (int i = 0; i < sha1_digest_size; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
}

// The clock that the kernel stamps file changes with.
int64_t file_clock_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The digest that names the program's cache directory.  A start whose
// program file has the identity of the user's record skips reading the
// whole file; any other start reads it.  The per-user directory is private
// by now, which is what makes a record found there trustworthy.  Returns
// whether what was found is to be recorded for the next start of the same
// file (remember_identity, once the cache directory is there).
bool program_digest(start_state *start, const char *user_dir)
{
    identity_record record;
    if (start->have_id && read_identity_record(user_dir, start->id, &record)) {
        std::memcpy(start->digest, record.digest, sizeof start->digest);
        start->verified = record.verified;
        return false;
    }
    int64_t began = file_clock_ns();
    digest_fd_hex(start->program_fd, start->digest);
    start->verified = start->program_fd >= 0 && start->check_records &&
                      start->check_records(start->program_fd);
    // A change within the clock tick of the identity's change time would
    // leave that time as it is, and the digest read meanwhile would be
    // remembered for content that is gone: such an identity is left for a
    // later start, as version control systems do with racy index entries.
    file_identity after;
    return start->have_id && start->id.ctime_ns < began &&
           identity_of(start->program_fd, &after) && same_identity(after, start->id);
}

void remember_identity(const start_state *start, const char *user_dir)
{
    identity_record record;
    char path[PATH_MAX];
    if (!realpath(start->program_file, path) || std::strlen(path) >= sizeof record.path)
        return;
    record = identity_record();
    record.id = start->id;
    std::memcpy(record.digest, start->digest, sizeof record.digest);
    record.verified = start->verified;
    std::memcpy(record.path, path, std::strlen(path) + 1);
    write_identity_record(user_dir, record);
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

// Creates `user_dir` and `dir` below it (unless `dir` is null), both 0700,
// unless they exist.  A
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
        if (!dir)
            return made::yes;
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
    const char *preset = env_get("KOZ_TEMP");
    if (preset && *preset)
        return strdup(preset);
    start_state start;
    start.program = argv[0];
    start.program_file = locate_program(argv[0]);
    if (!start.program_file)
        start.program_file = argv[0];
    char *dir = nullptr;
    if (prepare_private_dir(&start) == 0)
        dir = start.dir;
    if (start.program_fd >= 0)
        close(start.program_fd);
    return dir;
}

int prepare_private_dir(start_state *start)
{
    const char *program = start->program;

    const char *preset = env_get("KOZ_TEMP");
    if (preset && *preset) {
        start->dir = strdup(preset);
        if (!start->dir) {
            report_error(program, "setting KOZ_TEMP", nullptr, "out of memory");
            return -1;
        }
        return create_private_dir(program, start->dir);
    }

    char *user = user_name();
    bool noexec_reported = false;
    const char *base = base_directory(program, &noexec_reported);
    if (!base) {
        if (!noexec_reported)
            report_error(program, "choosing a directory for temporary files", nullptr,
                         "none of TMPDIR, TEMP, TMP, /tmp and . is a writable directory");
        return -1;
    }
    if (!user) {
        report_error(program, "naming the private directory", nullptr, "out of memory");
        return -1;
    }
    char *user_dir = concat(base, "/koz-", user);
    if (!user_dir) {
        report_error(program, "naming the private directory", nullptr, "out of memory");
        return -1;
    }

    const char *refused = nullptr;
    char problem[96];
    char leaf[64];
    made outcome = made::yes;
    bool cache = !clean_requested(), remember = false;
    if (!cache) {
        request_clean();
        std::snprintf(leaf, sizeof leaf, "temp-%u", static_cast<unsigned>(getpid()));
    } else {
        // The digest is looked up in, or recorded into, the per-user
        // directory, which must be private first.
        outcome = make_user_and_private_dir(program, user_dir, nullptr, &refused, problem,
                                            sizeof problem);
        if (outcome == made::yes) {
            start->program_fd = open(start->program_file, O_RDONLY | O_CLOEXEC);
            start->have_id = start->program_fd >= 0 && identity_of(start->program_fd, &start->id);
            remember = program_digest(start, user_dir);
            std::snprintf(leaf, sizeof leaf, "cache-%s", start->digest);
        }
    }
    char *dir = concat(user_dir, "/", outcome == made::yes ? leaf : "");
    if (!dir) {
        report_error(program, "naming the private directory", nullptr, "out of memory");
        return -1;
    }
    if (outcome == made::yes)
        outcome = make_user_and_private_dir(program, user_dir, dir, &refused, problem,
                                            sizeof problem);
    switch (outcome) {
    case made::yes:
        start->cache = cache;
        if (remember)
            remember_identity(start, user_dir);
        break;
    case made::failed:
        return -1;
    case made::refused:
        // Anyone can make the shared name first; that must not stop the
        // user's programs, so this run works in a directory of its own.
        dir = make_fresh_private_dir(program, base, user);
        if (!dir)
            return -1;
        request_clean();
        std::fprintf(stderr, "%s: warning: not using directory '%s' (%s); working in '%s'\n",
                     program, refused, problem, dir);
        break;
    }

    start->dir = dir;
    env_set("KOZ_TEMP", dir);
    return 0;
}
