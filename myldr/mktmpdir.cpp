// The private temporary directory.
#include "mktmpdir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <string>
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

// A note about a base directory passed over is given once per start: the
// later stages, which apply the same rule, learn that it was given.
void noted()
{
    env_set("KOZ_BASE_NOTED", "1");
}

// The first base directory that is writable and allows running programs.
// One that is writable but mounted noexec is passed over with a note (or,
// when no other will do, named in an error, and `*reported` is set).
const char *base_directory(const char *program, bool *reported)
{
    const char *noexec = nullptr;
    auto usable = [&noexec, program](const char *dir) {
        if (!dir || !*dir)
            return false;
        // The private folder's path is handed from stage to stage as one
        // line.
        if (std::strchr(dir, '\n')) {
            std::string shown;
            for (const char *p = dir; *p; ++p)
                shown += *p == '\n' ? std::string("\\n") : std::string(1, *p);
            std::fprintf(stderr, "%s: note: not using directory '%s' (its name holds a line break)\n",
                         program, shown.c_str());
            noted();
            return false;
        }
        if (!is_writable_dir(dir))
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
            noted();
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
    sha1_final_hex(hex, &context);
}

void *digest_program(void *state)
{
    auto *start = static_cast<start_state *>(state);
    digest_fd_hex(start->program_fd, start->digest);
    return nullptr;
}

// The clock that the kernel stamps file changes with.
int64_t file_clock_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The digest that names the program's cache directory.  A start whose
// program file has the identity and the content mark of the user's record
// skips reading the whole file; any other start reads it.  The per-user directory is private
// by now, which is what makes a record found there trustworthy.  Returns
// whether what was found is to be recorded for the next start of the same
// file (remember_identity, once the cache directory is there).
bool program_digest(start_state *start)
{
    identity_record record;
    if (start->have_id && read_identity_record(start->user_fd, start->id, &record) &&
        mark_of(start->program_fd, start->id.size, record.mark.at, start->mark_salt, &start->mark) &&
        std::strcmp(start->mark.digest, record.mark.digest) == 0) {
        std::memcpy(start->digest, record.digest, sizeof start->digest);
        start->verified = record.verified;
        return false;
    }
    int64_t began = file_clock_ns();
    // Reading the whole file is most of a first start's own work: the rest
    // goes on beside it, on another thread where one can be made.
    pthread_t digesting;
    bool beside = pthread_create(&digesting, nullptr, digest_program, start) == 0;
    if (!beside)
        digest_program(start);
    if (start->while_digesting)
        start->while_digesting(start);
    start->mark_at = 0;
    start->verified = start->program_fd >= 0 && start->check_records &&
                      start->check_records(start->program_fd, &start->mark_at);
    if (beside)
        pthread_join(digesting, nullptr);
    start->have_mark = start->have_id &&
                       mark_of(start->program_fd, start->id.size, start->mark_at, start->mark_salt, &start->mark);
    // A change within the clock tick of the identity's change time would
    // leave that time as it is, and the digest read meanwhile would be
    // remembered for content that is gone: such an identity is left for a
    // later start, as version control systems do with racy index entries.
    file_identity after;
    return start->have_mark && start->id.ctime_ns < began &&
           identity_of(start->program_fd, &after) && same_identity(after, start->id);
}

void remember_identity(const start_state *start)
{
    identity_record record;
    char path[PATH_MAX];
    if (!realpath(start->program_file, path) || std::strlen(path) >= sizeof record.path)
        return;
    record = identity_record();
    record.id = start->id;
    record.mark = start->mark;
    std::memcpy(record.digest, start->digest, sizeof record.digest);
    record.verified = start->verified;
    std::memcpy(record.path, path, std::strlen(path) + 1);
    write_identity_record(start->user_fd, record);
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

// A directory that is there but not private: which one, and why.
struct refusal {
    const char *dir = nullptr;
    char problem[96] = "";
};

enum class made { yes, refused, failed, again };

made refuse(const struct stat &st, const char *path, refusal *why)
{
    char buffer[sizeof why->problem];
    const char *problem = dir_problem(st, buffer, sizeof buffer);
    std::snprintf(why->problem, sizeof why->problem, "%s", problem ? problem : "it changed");
    why->dir = path;
    return made::refused;
}

// A descriptor held for the whole start must not stand in for a standard
// stream the launcher was started without: the host and the program would
// read and write the directory there.
int above_standard_streams(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int error = errno;
    close(fd);
    errno = error;
    return moved;
}

// Makes directory `name` in `at` (0700) unless it is there, then opens it
// without following a link and checks the very directory it opened: what
// another user may do to the name afterwards no longer matters.  `path`
// names it in messages.  `again` when it, or the directory it was to be
// made in, was removed meanwhile (a cleaning run removes an empty
// per-user directory).
made make_checked_dir(const char *program, int at, const char *name, const char *path, int *out,
                      refusal *why)
{
    if (mkdirat(at, name, 0700) != 0 && errno != EEXIST) {
        if (errno == ENOENT)
            return made::again;
        report_errno(program, "creating directory", path, errno);
        return made::failed;
    }
    struct stat st;
    int fd = above_standard_streams(
        openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT)
            return made::again;
        if (error == ELOOP || error == ENOTDIR) {
            if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return made::again;
            return S_ISDIR(st.st_mode) ? made::again : refuse(st, path, why);
        }
        report_errno(program, "opening directory", path, error);
        return made::failed;
    }
    if (fstat(fd, &st) != 0) {
        report_errno(program, "examining directory", path, errno);
        close(fd);
        return made::failed;
    }
    char buffer[sizeof why->problem];
    if (dir_problem(st, buffer, sizeof buffer)) {
        close(fd);
        return refuse(st, path, why);
    }
    *out = fd;
    return made::yes;
}

// Puts `fresh` in the place of the descriptor `*held`, keeping its number
// (paths handed on may name it) and whether it is inherited.
void hold(int *held, int fresh)
{
    if (*held < 0) {
        *held = fresh;
        return;
    }
    int flags = fcntl(*held, F_GETFD);
    dup3(fresh, *held, flags >= 0 && (flags & FD_CLOEXEC) ? O_CLOEXEC : 0);
    close(fresh);
}

// Opens the per-user directory `user_dir`, and `leaf` below it unless that
// is null, making them (0700) where they are missing, into start->user_fd
// and start->dir_fd.  A cleaning run removes its per-user directory once
// that is empty, which may happen between the two steps; the per-user
// directory is then made again.  Each attempt costs a few system calls, so
// the bound is generous: on a loaded machine a remover may win the race
// many times in a row.
made open_private_dirs(start_state *start, const char *user_dir, const char *leaf, refusal *why)
{
    const char *program = start->program;
    char *dir = leaf ? concat(user_dir, "/", leaf) : strdup(user_dir);
    if (!dir) {
        report_error(program, "naming the private directory", nullptr, "out of memory");
        return made::failed;
    }
    constexpr int attempts = 10000;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        int user_fd = -1, dir_fd = -1;
        made outcome = make_checked_dir(program, AT_FDCWD, user_dir, user_dir, &user_fd, why);
        if (outcome == made::again)
            continue;
        if (outcome != made::yes)
            return outcome;
        if (leaf) {
            outcome = make_checked_dir(program, user_fd, leaf, dir, &dir_fd, why);
            if (outcome != made::yes) {
                close(user_fd);
                if (outcome == made::again)
                    continue;
                return outcome;
            }
            hold(&start->dir_fd, dir_fd);
        }
        hold(&start->user_fd, user_fd);
        return made::yes;
    }
    report_error(program, "creating directory", dir,
                 "its parent directory was removed at every attempt");
    return made::failed;
}

// Whether a path through `dir` could be changed by another user: some
// directory on the way to it belongs to someone other than the user or
// root, or others may rename what is in it (writable, without the sticky
// bit).  Anything that cannot be examined counts as open.
bool crosses_open_folder(const char *dir)
{
    char real[PATH_MAX];
    if (!realpath(dir, real))
        return true;
    size_t length = std::strlen(real);
    for (size_t end = 1; end <= length; ++end) {
        if (end < length && real[end] != '/')
            continue;
        char saved = real[end];
        real[end] = '\0';
        struct stat st;
        bool ok = lstat(real, &st) == 0 && S_ISDIR(st.st_mode);
        real[end] = saved;
        if (!ok || (st.st_uid != 0 && st.st_uid != geteuid()))
            return true;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            return true;
    }
    return false;
}

constexpr char proc_fd_prefix[] = "/proc/self/fd/";

// Whether this process's /proc/self/fd/FD leads to the directory open as FD.
bool proc_reaches(int fd)
{
    char path[64];
    std::snprintf(path, sizeof path, "%s%d", proc_fd_prefix, fd);
    struct stat through_proc, held;
    return stat(path, &through_proc) == 0 && fstat(fd, &held) == 0 &&
           through_proc.st_dev == held.st_dev && through_proc.st_ino == held.st_ino;
}

// The path of the private directory that the host, the dynamic loader and
// the program are given.  Where another user could rename the per-user
// directory's name in `base`, a path through it would be theirs to
// redirect between any check and any use; the path then leads through the
// descriptor held on the per-user directory, /proc/self/fd/N/LEAF, which
// the host and the processes it starts inherit.  Null after printing a line
// when there is no such safe path.
char *handed_path(start_state *start, const char *base)
{
    if (!crosses_open_folder(base))
        return concat(start->user_dir, "/", start->leaf);
    if (!proc_reaches(start->user_fd)) {
        report_error(start->program, "using directory", base,
                     "other users can rename what is in it, and /proc, through which a "
                     "private folder there is reached safely, is not mounted");
        return nullptr;
    }
    int flags = fcntl(start->user_fd, F_GETFD);
    if (flags < 0 || fcntl(start->user_fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
        report_errno(start->program, "using directory", start->user_dir, errno);
        return nullptr;
    }
    char held[64];
    std::snprintf(held, sizeof held, "%s%d", proc_fd_prefix, start->user_fd);
    return concat(held, "/", start->leaf);
}

// A per-user directory of this run's own, for when the shared one is
// refused: no other user can have made it or can predict its name.  It
// goes away with the run's own directory.
char *make_fresh_user_dir(const char *program, const char *base, const char *user)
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
    return fresh;
}

char *process_leaf()
{
    char leaf[32];
    std::snprintf(leaf, sizeof leaf, "temp-%u", static_cast<unsigned>(getpid()));
    return strdup(leaf);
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

int create_private_dir_at(const char *program, int at, const char *name, const char *path)
{
    if (mkdirat(at, name, 0700) != 0 && errno != EEXIST) {
        report_errno(program, "creating directory", path, errno);
        return -1;
    }
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        report_errno(program, "examining directory", path, errno);
        return -1;
    }
    char buffer[96];
    if (const char *problem = dir_problem(st, buffer, sizeof buffer)) {
        report_error(program, "using directory", path, problem);
        return -1;
    }
    return 0;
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
    // The directories stay open: the path may lead through them.
    if (prepare_private_dir(&start) == 0)
        dir = start.dir;
    if (start.program_fd >= 0)
        close(start.program_fd);
    return dir;
}

int reopen_private_dir(start_state *start)
{
    if (!start->user_dir || !start->leaf)
        return -1;
    refusal why;
    switch (open_private_dirs(start, start->user_dir, start->leaf, &why)) {
    case made::yes:
        return 0;
    case made::refused:
        report_error(start->program, "using directory", why.dir, why.problem);
        return -1;
    default:
        return -1;
    }
}

int prepare_private_dir(start_state *start)
{
    const char *program = start->program;

    // A directory the user named is used as named.
    const char *preset = env_get("KOZ_TEMP");
    if (preset && *preset) {
        start->dir = strdup(preset);
        if (!start->dir) {
            report_error(program, "setting KOZ_TEMP", nullptr, "out of memory");
            return -1;
        }
        refusal why;
        made outcome = make_checked_dir(program, AT_FDCWD, start->dir, start->dir, &start->dir_fd, &why);
        if (outcome == made::refused)
            report_error(program, "using directory", why.dir, why.problem);
        else if (outcome == made::again)
            report_errno(program, "creating directory", start->dir, ENOENT);
        return outcome == made::yes ? 0 : -1;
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
    start->user_dir = concat(base, "/koz-", user);
    if (!start->user_dir) {
        report_error(program, "naming the private directory", nullptr, "out of memory");
        return -1;
    }

    refusal why;
    made outcome = made::yes;
    bool cache = !clean_requested(), remember = false;
    if (!cache) {
        request_clean();
        start->leaf = process_leaf();
    } else {
        // The digest is looked up in, or recorded into, the per-user
        // directory, which must be private first.
        outcome = open_private_dirs(start, start->user_dir, nullptr, &why);
        if (outcome == made::yes) {
            start->program_fd = open(start->program_file, O_RDONLY | O_CLOEXEC);
            start->have_id = start->program_fd >= 0 && identity_of(start->program_fd, &start->id);
            remember = program_digest(start);
            start->leaf = concat("cache-", start->digest, "");
        }
    }
    if (outcome == made::yes && !start->leaf) {
        report_error(program, "naming the private directory", nullptr, "out of memory");
        return -1;
    }
    if (outcome == made::yes)
        outcome = open_private_dirs(start, start->user_dir, start->leaf, &why);
    switch (outcome) {
    case made::yes:
        start->cache = cache;
        if (remember)
            remember_identity(start);
        break;
    case made::failed:
    case made::again:
        return -1;
    case made::refused: {
        // Anyone can make the shared name first; that must not stop the
        // user's programs, so this run works in a directory of its own.
        const char *refused = why.dir;
        char problem[sizeof why.problem];
        std::memcpy(problem, why.problem, sizeof problem);
        start->user_dir = make_fresh_user_dir(program, base, user);
        start->leaf = process_leaf();
        if (!start->user_dir || !start->leaf)
            return -1;
        request_clean();
        start->cache = false;
        outcome = open_private_dirs(start, start->user_dir, start->leaf, &why);
        if (outcome == made::refused)
            report_error(program, "using directory", why.dir, why.problem);
        if (outcome != made::yes)
            return -1;
        start->dir = handed_path(start, base);
        if (!start->dir)
            return -1;
        std::fprintf(stderr, "%s: warning: not using directory '%s' (%s); working in '%s'\n",
                     program, refused, problem, start->dir);
        break;
    }
    }

    if (!start->dir)
        start->dir = handed_path(start, base);
    if (!start->dir)
        return -1;
    env_set("KOZ_TEMP", start->dir);
    return 0;
}
