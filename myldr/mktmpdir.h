// The private temporary directory: per user, and per program content unless
// cleaning is requested.
#ifndef KOZ_MKTMPDIR_H
#define KOZ_MKTMPDIR_H

// Derives the private directory, creates it and its per-user parent (both
// 0700, the parent again should a cleaning run remove it in between),
// and publishes it in KOZ_TEMP.  When either directory is there but not private, the run gets a
// fresh per-user directory of its own (removed after the run, as in a
// cleaning run) and one warning line names the refused directory.  A
// KOZ_TEMP that is already set and not empty comes back as it is, nothing
// created.  Returns a new copy of the path, or null after printing one line
// that names the problem (argv[0] names the program).
char *make_private_dir(char **argv);

// The same for the launcher, with what `start` knows (program and
// program_file set): creates the directories, opens them and checks what
// it opened, finds the program's digest (reading the whole file only when
// the user's identity record does not know it), and leaves the program file
// open in program_fd, its identity, the digest, the directories (open in
// user_fd and dir_fd) and the path handed on in `start`.  That path leads
// through the held per-user directory (/proc/self/fd/N/LEAF, N inherited)
// where another user could rename the per-user directory's name.  A
// KOZ_TEMP already set is created, opened and checked.  Returns 0, or -1
// after printing one line that names the problem.
struct start_state;
int prepare_private_dir(start_state *start);

// Makes the private directory of `start` again, after a cleaning run
// removed it, into the same descriptor numbers.  Returns 0, or -1 after
// printing one line that names the problem.
int reopen_private_dir(start_state *start);

// The dynamic loader's search path, and the control variable that carries
// the user's own value of it (absent when the user had none) from the
// launcher to the host.
constexpr const char *library_path_variable = "LD_LIBRARY_PATH";
constexpr const char *saved_library_path_variable = "KOZ_LIBPATH";

// Puts `dir` in front of the dynamic loader's search path for the host,
// keeping the user's value in KOZ_LIBPATH.
void prefix_library_path(const char *dir);

// Creates `dir` (one level, mode 0700) unless it exists, then checks it with
// check_private_dir.  Returns 0, or -1 after printing the problem.
int create_private_dir(const char *program, const char *dir);

// The same for directory `name` in the directory open as `at` (`path`
// names it in messages).
int create_private_dir_at(const char *program, int at, const char *name, const char *path);

// Checks that `dir` is private in fact: a real directory, not a symbolic
// link, owned by the effective user, with no access for group or others.
// Returns 0, or -1 after printing one line naming `dir` and the problem.
int check_private_dir(const char *program, const char *dir);

// The login name of `uid` in the password file `passwd` (/etc/passwd), or
// null; a new string.  The file is read directly rather than through the
// C library's name service: the launcher is linked statically, where the
// name service would load the machine's own plug-ins, built for another C
// library.  The first entry of the number wins, as it does for getpwuid;
// NIS's "+" and "-" lines and lines without a number name no one.
#include <sys/types.h>
char *passwd_name(const char *passwd, uid_t uid);

// Replaces every byte of a login name that is not an ASCII letter or digit
// with "_", so that the name is safe as part of a directory name.
void clean_user_name(char *name);

#endif
