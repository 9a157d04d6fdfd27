// Running the host.  Where nothing is left to do after it (no private
// directory to remove), the host takes the launcher's place: one process,
// whose signals, status and process id are the program's own.  Otherwise
// the launcher stays between the user and the host for the whole run, so
// it passes on every signal that a user or a service manager sends to the
// process it knows about, and in the end reports the host's fate as its
// own; the host in turn ends when the launcher ends, however that happens,
// so that no application runs on unseen.
#include "runhost.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "env.h"
#include "report.h"

extern char **environ;

namespace {

volatile sig_atomic_t host_pid = 0;
sigset_t mask_before_spawn;

// What each signal number had before the launcher took it over, and whether
// it did.
struct sigaction old_actions[NSIG];
bool taken_over[NSIG];

// The launcher's own child reports its end through SIGCHLD, and SIGKILL and
// SIGSTOP cannot be caught; everything else is passed on.
bool forwardable(int signal)
{
    return signal != SIGCHLD && signal != SIGKILL && signal != SIGSTOP;
}

bool stops_job(int signal)
{
    return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// Signals that the processor raises for a faulting instruction.  Sent by
// kill() they are ordinary requests to pass on; raised by a fault in the
// launcher itself, returning would only fault again.
bool reports_fault(int signal)
{
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL ||
           signal == SIGTRAP || signal == SIGSYS;
}

// Stops the launcher the way the default action would, then carries on
// under its handler once continued.  The signal is blocked while its
// handler runs, so it stays pending until the mask lets it through.
void stop_self(int signal)
{
    struct sigaction default_action, handler;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal, &default_action, &handler);
    sigset_t just_this, before;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal);
    raise(signal);
    sigprocmask(SIG_UNBLOCK, &just_this, &before);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    sigaction(signal, &handler, nullptr);
}

void forward_signal(int signal, siginfo_t *info, void *)
{
    int saved = errno;
    if (reports_fault(signal) && info && info->si_code > 0) {
        struct sigaction default_action;
        std::memset(&default_action, 0, sizeof default_action);
        default_action.sa_handler = SIG_DFL;
        sigaction(signal, &default_action, nullptr);
        errno = saved;
        return;
    }
    // The terminal sends its signals to the whole foreground process group,
    // which the host belongs to: it has its own copy already.
    pid_t pid = host_pid;
    if (pid > 0 && !(info && info->si_code == SI_KERNEL))
        kill(pid, signal);
    // The shell waits for the launcher; it has to stop with the host.
    if (stops_job(signal))
        stop_self(signal);
    errno = saved;
}

// Signals that the launcher was started with ignored stay ignored for it and,
// through exec, for the host, as they would have been without a launcher.
void install_forwarding()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = forward_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        taken_over[signal] = false;
        if (!forwardable(signal) || sigaction(signal, nullptr, &old_actions[signal]) != 0)
            continue;
        if (old_actions[signal].sa_handler == SIG_IGN)
            continue;
        // The C library keeps a few real-time signals for itself and refuses
        // them here.
        taken_over[signal] = sigaction(signal, &action, nullptr) == 0;
    }
}

void restore_actions()
{
    for (int signal = 1; signal < NSIG; ++signal)
        if (taken_over[signal])
            sigaction(signal, &old_actions[signal], nullptr);
}

void block_forwarded(sigset_t *old)
{
    sigset_t set;
    sigfillset(&set);
    sigdelset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, old);
}

// The kernel gives a new program's arguments and environment a quarter of
// the stack limit.  The host's environment is a little longer than the
// launcher's own, so a command line the kernel only just accepted for the
// launcher may be refused for the host: the host then gets a larger stack
// limit, and the original, to put back before anything else runs.
bool make_room_for_arguments()
{
    constexpr rlim_t extra = 1024 * 1024;
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= limit.rlim_max)
        return false;
    char text[32];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(limit.rlim_cur));
    if (env_set(stack_limit_variable, text) != 0)
        return false;
    limit.rlim_cur = limit.rlim_max - limit.rlim_cur > extra ? limit.rlim_cur + extra
                                                             : limit.rlim_max;
    return setrlimit(RLIMIT_STACK, &limit) == 0;
}

// The one place where the host is started: from the directory it was
// placed in, through the descriptor held since that directory was checked,
// so that no name on the way to it can be changed in between.  Returns the
// error when it could not be started.
int exec_host(const host_file &host, char **argv)
{
    bool itself = !*host.name;
    execveat(host.dir, host.name, argv, environ, host.flags | (itself ? AT_EMPTY_PATH : 0));
    if (errno != ENOSYS)
        return errno;
    if (host.dir == AT_FDCWD) {
        execve(host.name, argv, environ);
        return errno;
    }
    // Kernels before 3.19 have no execveat: the same directory is reached
    // through its descriptor's entry in /proc, which no rename can redirect.
    char path[64 + NAME_MAX];
    if (std::snprintf(path, sizeof path, itself ? "/proc/self/fd/%d%s" : "/proc/self/fd/%d/%s", host.dir,
                      host.name) >= static_cast<int>(sizeof path))
        return ENAMETOOLONG;
    execve(path, argv, environ);
    return errno;
}

// Starts the host in this process's place; when the kernel finds the
// arguments too long for it, again with a larger stack limit (the host puts
// back the original).  Returns the error when it could not be started.
int exec_host_with_room(const host_file &host, char **argv)
{
    env_unset(stack_limit_variable);
    int error = exec_host(host, argv);
    if (error == E2BIG && make_room_for_arguments())
        error = exec_host(host, argv);
    return error;
}

// In the child, between fork and exec: async-signal-safe calls, but for the
// environment change of a retry (the launcher has a single thread, so the
// memory allocator is in a consistent state).
[[noreturn]] void become_host(const host_file &host, char **argv, pid_t launcher, int report_fd)
{
    // Handlers taken over would run here with no host to forward to; exec
    // resets them anyway.
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        if (taken_over[signal])
            sigaction(signal, &default_action, nullptr);

    // The host ends with the launcher, even when the launcher is killed in
    // a way it cannot pass on.  A launcher that is already gone has another
    // parent in its place.
    int error = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        error = errno;
    else if (getppid() != launcher)
        _exit(1);
    if (error == 0) {
        sigprocmask(SIG_SETMASK, &mask_before_spawn, nullptr);
        error = exec_host_with_room(host, argv);
    }
    ssize_t written;
    do {
        written = write(report_fd, &error, sizeof error);
    } while (written < 0 && errno == EINTR);
    _exit(127);
}

// Reads the child's exec error from `fd`: 0 when exec succeeded and the
// descriptor closed with it.
int read_start_error(int fd)
{
    int error = 0;
    size_t got = 0;
    while (got < sizeof error) {
        ssize_t n = read(fd, reinterpret_cast<char *>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got == sizeof error ? error : 0;
}

} // namespace

void exec_in_place(const char *program, const host_file &host, char **argv, int held_dir)
{
    if (held_dir >= 0) {
        int flags = fcntl(held_dir, F_GETFD);
        char text[16];
        std::snprintf(text, sizeof text, "%d", held_dir);
        if (flags < 0 || fcntl(held_dir, F_SETFD, flags & ~FD_CLOEXEC) != 0 ||
            env_set(held_dir_variable, text) != 0) {
            report_errno(program, "starting", host.path, errno);
            return;
        }
    }
    report_errno(program, "starting", host.path, exec_host_with_room(host, argv));
}

child_end spawn_and_wait(const char *program, const host_file &host, char **argv)
{
    const char *path = host.path;
    child_end end = {0, 0, 0};

    // Blocked from before the fork until the pid is known, so that no
    // signal arriving in between is lost; the host starts with the mask the
    // launcher had.
    block_forwarded(&mask_before_spawn);
    // With SIGCHLD ignored, as some parents leave it, the kernel would reap
    // the host itself and its status would be lost.
    std::signal(SIGCHLD, SIG_DFL);
    install_forwarding();

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        int error = errno;
        restore_actions();
        report_errno(program, "starting", path, error);
        return end;
    }
    pid_t launcher = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        become_host(host, argv, launcher, report[1]);
    }
    int fork_error = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        restore_actions();
        report_errno(program, "starting", path, fork_error);
        return end;
    }
    int start_error = read_start_error(report[0]);
    close(report[0]);
    if (start_error != 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        restore_actions();
        report_errno(program, "starting", path, start_error);
        return end;
    }
    end.started = 1;
    host_pid = pid;
    sigprocmask(SIG_SETMASK, &mask_before_spawn, nullptr);

    // Waiting without reaping keeps the pid from being reused while a
    // forwarding handler may still send to it.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    block_forwarded(nullptr);
    host_pid = 0;
    restore_actions();

    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped < 0)
        end.exit_code = 255;
    else if (WIFEXITED(status))
        end.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    return end;
}

int finish_child_wait(int signal, int status)
{
    if (signal) {
        std::signal(signal, SIG_DFL);
        // The host has left its own core file, if any; one of the launcher
        // would only hide it.
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(signal);
        // A signal whose default is to be ignored does not end the process.
        status = 128 + signal;
    }
    sigprocmask(SIG_SETMASK, &mask_before_spawn, nullptr);
    return status;
}
