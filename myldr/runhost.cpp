// Running the host.  The launcher stays between the user and the host for
// the whole run, so it passes on the signals a user or a service manager
// sends to the process it knows about, and in the end reports the host's
// fate as its own.
#include "runhost.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int forwarded_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t host_pid = 0;
sigset_t mask_before_spawn;

void forward_signal(int signal, siginfo_t *info, void *)
{
    // The terminal sends its signals to the whole foreground process group,
    // which the host belongs to: it has its own copy already.
    if (info && info->si_code == SI_KERNEL)
        return;
    pid_t pid = host_pid;
    if (pid > 0) {
        int saved = errno;
        kill(pid, signal);
        errno = saved;
    }
}

// Signals that the launcher was started with ignored stay ignored for it and,
// through exec, for the host, as they would have been without a launcher.
void install_forwarding(struct sigaction old_actions[])
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = forward_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof forwarded_signals / sizeof *forwarded_signals; ++i) {
        sigaction(forwarded_signals[i], nullptr, &old_actions[i]);
        if (old_actions[i].sa_handler != SIG_IGN)
            sigaction(forwarded_signals[i], &action, nullptr);
    }
}

void restore_actions(const struct sigaction old_actions[])
{
    for (size_t i = 0; i < sizeof forwarded_signals / sizeof *forwarded_signals; ++i)
        sigaction(forwarded_signals[i], &old_actions[i], nullptr);
}

void block_forwarded(sigset_t *old)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : forwarded_signals)
        sigaddset(&set, signal);
    sigprocmask(SIG_BLOCK, &set, old);
}

} // namespace

child_end spawn_and_wait(const char *program, const char *path, char **argv)
{
    child_end end = {0, 0, 0};

    // Blocked from before the spawn until the pid is known, so that no
    // signal arriving in between is lost; the host starts with the mask the
    // launcher had.
    block_forwarded(&mask_before_spawn);
    // With SIGCHLD ignored, as some parents leave it, the kernel would reap
    // the host itself and its status would be lost.
    std::signal(SIGCHLD, SIG_DFL);
    struct sigaction old_actions[sizeof forwarded_signals / sizeof *forwarded_signals];
    install_forwarding(old_actions);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &mask_before_spawn);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int error = posix_spawn(&pid, path, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        restore_actions(old_actions);
        std::fprintf(stderr, "%s: start of %s failed - aborting with %i.\n", program, path,
                     error);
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
    restore_actions(old_actions);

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
