// Running the host: in the launcher's place when nothing is left to do
// after it, otherwise as a child, waited for the way a shell waits for a
// job.
#ifndef KOZ_RUNHOST_H
#define KOZ_RUNHOST_H

// Set for the host only when the launcher's hold on its cache directory
// passed to it: the descriptor's number, in decimal.
constexpr const char *held_dir_variable = "KOZ_HOLD_FD";

// Set for the host only when it was started from memory files (a private
// directory without room): their descriptors, in decimal, separated by
// spaces.  The dynamic loader has mapped them by the time the host runs;
// the host keeps them from the programs it starts.
constexpr const char *memory_files_variable = "KOZ_MEMORY_FDS";

// Set for the host only when it was started with a raised stack limit to
// make room for its arguments: the stack limit to put back, in decimal.
constexpr const char *stack_limit_variable = "KOZ_STACK_LIMIT";

// How the child ended.
struct child_end {
    int started;    // 0 when the child could not be started
    int exit_code;  // its exit status, when it exited
    int signal;     // the signal that ended it, or 0
};

// The host's file: the directory it was placed in, held open since that
// was checked, and its name there; `path` names it in messages.  An empty
// name starts the file open as `dir` itself (a memory file); `flags` are
// execveat's.
struct host_file {
    int dir;
    const char *name;
    const char *path;
    int flags;
};

// Starts `host` with `argv` and the current environment array and waits for
// it, passing on every signal that can be caught (SIGCHLD aside) meanwhile;
// the child is killed should the caller end first.  Returns with those
// signals blocked, so that the caller's clean-up is not cut short;
// finish_child_wait unblocks them.  A child that cannot be started is
// reported on standard error.
child_end spawn_and_wait(const char *program, const host_file &host, char **argv);

// Starts `host` with `argv` and the current environment array in this
// process's place.  `held_dir`, when not -1, is a descriptor whose lock
// must last as long as the host runs: it is passed on.  Returns only when
// the host could not be started, after reporting it on standard error.
void exec_in_place(const char *program, const host_file &host, char **argv, int held_dir);

// Ends the process by `signal` when it is not 0 (after unblocking the
// signals held back by spawn_and_wait), otherwise returns `status`.
int finish_child_wait(int signal, int status);

#endif
