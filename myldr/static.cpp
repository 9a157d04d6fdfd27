// The launcher: the program the user starts.  It prepares the private
// directory, writes the host (the interpreter linked into it) and the
// carried C library into it, and runs
// the host with its own argument vector: in its own place, or, when the
// private directory goes after the run, as a child whose status it returns.
//
// The arguments reach the host in the argument vector alone, which carries
// every string exactly.  A second copy in the environment would halve the
// room the kernel gives a command line and would be inherited by every
// process the application starts.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "cachenote.h"
#include "carried.h"
#include "control.h"
#include "env.h"
#include "mktmpdir.h"
#include "payload.h"
#include "recordindex.h"
#include "progpath.h"
#include "remove.h"
#include "report.h"
#include "runhost.h"
#include "shared.h"
#include "start.h"
#include "stored.h"
#include "writeall.h"

namespace {

constexpr int startup_failure = 2;
constexpr int host_not_started = 255;

// Places `file` under `name` in the private directory; returns its path,
// or null after printing the problem, or null with `*full` set and nothing
// printed when the file system has no room for it.
char *place_stored_file(const start_state &start, const stored_file *file, const char *name, bool *full)
{
    // Where it can, the file is a link to the copy that the user's other
    // programs share; otherwise it is written here.  Only a cache directory
    // that the launcher made shares: a cleaning run leaves nothing behind.
    if (start.cache)
        link_shared_copy(start.user_fd, start.dir_fd, name, file);
    stored_target target;
    target.room_may_lack = true;
    int fd = open_stored_file(start.program, start.dir_fd, start.dir, name, file->size, &target);
    if (fd == stored_file_present)
        return target.path;
    if (fd == 0 || write_stored_file(start.program, fd, file, &target) != 0) {
        *full = target.full;
        return nullptr;
    }
    return target.path;
}

// The index of the FILE records that this start's check made, which the
// cache directory gets for the host (see recordindex.h).
std::string checked_index;

// Whether the FILE records of the program file `fd`, and their heads
// against its packed mark, are sound: checked once per file identity, here,
// so that the host need not check them again.  The mark lies in this very
// file, ahead of the payload, in the boot script that the stored host
// carries.  Anything else is left to the host and the boot, which say what
// is wrong.
bool records_sound(int fd, uint64_t *mark_at)
{
    program_payload payload;
    std::deque<std::string> names;
    if (!payload_read(fd, &payload, &names))
        return false;
    packed_mark mark = find_packed_mark_in_file(fd, payload.data_pos);
    *mark_at = mark.present ? mark.at : 0;
    bool sound = payload_matches_mark(payload, mark);
    if (sound && mark.present)
        checked_index = record_index_text(payload);
    return sound;
}

// Gives the private directory the index of the records that this start
// checked, so that the host's first start need not walk them again; one
// that cannot be written is the host's to write.
void write_checked_index(const start_state &start)
{
    if (!start.verified || checked_index.empty() || start.dir_fd < 0)
        return;
    char partial[64];
    std::snprintf(partial, sizeof partial, "%s.%d.partial", record_index_name, static_cast<int>(getpid()));
    unlinkat(start.dir_fd, partial, 0);
    int fd = openat(start.dir_fd, partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    bool written = write_all(fd, checked_index.data(), checked_index.size());
    written = close(fd) == 0 && written;
    if (!written || renameat(start.dir_fd, partial, start.dir_fd, record_index_name) != 0)
        unlinkat(start.dir_fd, partial, 0);
}

// The host's own check of the FILE records may be skipped for the file
// whose identity this names: this start, or an earlier one of the same
// identity, found them sound.  The host compares it with the file it opens.
void pass_checked_identity(const start_state &start)
{
    if (!start.verified || !start.have_id)
        return;
    char text[identity_text_size];
    identity_text(start.id, text);
    env_set("KOZ_CHECKED", text);
}

// Places the carried loader and C library in their folder of the private
// directory; returns the loader's path, or null as place_stored_file does.
// Its name there, below the private directory, is `*name`.
char *place_c_library(const start_state &start, std::string *name, bool *full)
{
    std::string folder = std::string(start.dir) + "/" + c_library_folder;
    if (create_private_dir_at(start.program, start.dir_fd, c_library_folder, folder.c_str()) != 0)
        return nullptr;
    for (unsigned i = 0; i < stored_c_library_count; ++i) {
        std::string name = std::string(c_library_folder) + "/" + stored_c_library[i]->name;
        if (!place_stored_file(start, stored_c_library[i], name.c_str(), full))
            return nullptr;
    }
    *name = std::string(c_library_folder) + "/" + loader_name(start.program_file);
    return place_stored_file(start, &stored_loader, name->c_str(), full);
}

// How the host is started: the file executed, its argument vector, and
// the names they point into.
struct host_start_plan {
    host_file file{-1, "", nullptr, AT_SYMLINK_NOFOLLOW};
    char **argv = nullptr;
    std::string name;
    std::string path;
    std::string host;
    std::string preload;
};

// Writes the stored files into the private directory and plans to start
// the host from there.  Returns 0, -1 after printing the problem, or 1
// (nothing printed) when the file system has no room for them.
int place_on_disk(const start_state &start, bool machine_libc, char **argv, host_start_plan *plan)
{
    bool full = false;
    // The host is written under the program's own file name, so that it
    // shows up under that name in process lists.
    plan->name = path_basename(start.program_file);
    char *host = place_stored_file(start, &stored_host, plan->name.c_str(), &full);
    if (!host)
        return full ? 1 : -1;
    plan->host = host;
    plan->path = plan->host;
    plan->argv = argv;
    if (!machine_libc) {
        char *loader = place_c_library(start, &plan->name, &full);
        if (!loader)
            return full ? 1 : -1;
        plan->path = loader;
        plan->argv = carried_loader_argv(loader, start.dir, host, argv);
        if (!plan->argv) {
            report_error(start.program, "starting", host, "out of memory");
            return -1;
        }
    }
    plan->file = {start.dir_fd, plan->name.c_str(), plan->path.c_str(), AT_SYMLINK_NOFOLLOW};
    return 0;
}

std::string proc_fd_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// Where the private directory has no room for the stored files (a full
// temporary folder, a spent quota), the start goes on from sealed memory
// files: the loader is started from its own and given the host and the
// libraries by their descriptors, which nobody else can reach or change.
// Its preloaded libraries stand for those of their names that the host
// needs.  A cleaning command has to work most of all when space is short.
int place_in_memory(const start_state &start, bool machine_libc, char **argv, host_start_plan *plan)
{
    int fd = -1;
    std::string fds;
    auto hold = [&](const stored_file *file, const char *name) {
        if (memory_stored_file(start.program, file, name, &fd) != 0)
            return false;
        fds += (fds.empty() ? "" : " ") + std::to_string(fd);
        return true;
    };
    if (!machine_libc) {
        for (unsigned i = 0; i < stored_c_library_count; ++i) {
            if (!hold(stored_c_library[i], stored_c_library[i]->name))
                return -1;
            plan->preload += (plan->preload.empty() ? "" : " ") + proc_fd_path(fd);
        }
    }
    std::string name = path_basename(start.program_file);
    if (!hold(&stored_host, name.c_str()))
        return -1;
    plan->host = proc_fd_path(fd);
    if (!machine_libc) {
        if (!hold(&stored_loader, loader_name(start.program_file)))
            return -1;
        plan->path = proc_fd_path(fd);
        plan->file = {fd, "", plan->path.c_str(), 0};
        plan->argv = carried_loader_argv(plan->path.c_str(), start.dir, plan->host.c_str(), argv,
                                         plan->preload.c_str());
    } else {
        plan->name = stored_host_interpreter();
        if (plan->name.empty()) {
            report_error(start.program, "starting", start.program, "its host names no dynamic loader");
            return -1;
        }
        plan->path = plan->name;
        plan->file = {AT_FDCWD, plan->name.c_str(), plan->path.c_str(), 0};
        plan->argv = machine_loader_argv(plan->path.c_str(), plan->host.c_str(), argv);
    }
    if (!plan->argv || env_set(memory_files_variable, fds.c_str()) != 0) {
        report_error(start.program, "starting", plan->host.c_str(), "out of memory");
        return -1;
    }
    return 0;
}

// The per-user copies of the files every start places, written while a
// first start reads the program file; placing them later only links them.
void place_shared_copies(start_state *start)
{
    place_shared_copy(start->user_fd, &stored_host);
    if (uses_machine_libc())
        return;
    for (unsigned i = 0; i < stored_c_library_count; ++i)
        place_shared_copy(start->user_fd, stored_c_library[i]);
    place_shared_copy(start->user_fd, &stored_loader);
}

} // namespace

int main(int argc, char **argv)
{
    // execve() allows an empty argument vector; everything below names the
    // program by argv[0].
    if (argc < 1 || !argv[0]) {
        report_error("koz", "starting", nullptr, "the argument vector is empty");
        return startup_failure;
    }
    // A program that runs on the machine's C library says first thing
    // when that one is too old for it.
    bool machine_libc = uses_machine_libc();
    if (machine_libc && !machine_libc_suffices(argv[0]))
        return startup_failure;

    start_state start;
    start.program = argv[0];
    start.check_records = records_sound;
    // A program rebuilt with other carried files is another program, even
    // where its archive and records are the same.
    std::string salt;
    for (const stored_file *file : {&stored_host, &stored_loader})
        if (file->sha1)
            salt += file->sha1;
    start.mark_salt = salt.c_str();
    start.while_digesting = place_shared_copies;

    init_control_env();

    start.program_file = locate_program(argv[0]);
    if (!start.program_file)
        start.program_file = argv[0];
    if (prepare_private_dir(&start) != 0 || hold_cache_dir(&start) != 0)
        return startup_failure;
    pass_checked_identity(start);
    write_checked_index(start);
    // The carried loader is given its search path as an option; the
    // machine's reads it from the environment.
    if (machine_libc)
        prefix_library_path(start.dir);

    // The loader's search path is a list split at these characters; a
    // folder named with one would send it to the machine's libc.so.6.
    if (!machine_libc && std::strpbrk(start.dir, ":;")) {
        report_error(start.program, "using directory", start.dir,
                     "the dynamic loader cannot search a folder whose path holds ':' or ';'"
                     " (set TMPDIR to another folder)");
        return startup_failure;
    }
    host_start_plan plan;
    int placed = place_on_disk(start, machine_libc, argv, &plan);
    if (placed > 0)
        placed = place_in_memory(start, machine_libc, argv, &plan);
    if (placed != 0)
        return startup_failure;

    env_set("KOZ_SPAWNED", "1");

    // Unless the private directory goes after the run, nothing is left to
    // do here: the host takes this process's place, with the hold on the
    // cache directory.
    if (!clean_requested()) {
        exec_in_place(start.program, plan.file, plan.argv, start.cache ? start.dir_fd : -1);
        return host_not_started;
    }

    child_end end = spawn_and_wait(start.program, plan.file, plan.argv);

    remove_private_dir(start.dir);

    if (!end.started)
        return finish_child_wait(0, host_not_started);
    return finish_child_wait(end.signal, end.exit_code);
}
