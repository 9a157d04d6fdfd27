// The launcher: the program the user starts.  It prepares the private
// directory, writes the interpreter library and the host into it, and runs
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
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>

#include "cachenote.h"
#include "carried.h"
#include "control.h"
#include "env.h"
#include "mktmpdir.h"
#include "payload.h"
#include "progpath.h"
#include "remove.h"
#include "report.h"
#include "runhost.h"
#include "shared.h"
#include "start.h"
#include "stored.h"

namespace {

constexpr int startup_failure = 2;
constexpr int host_not_started = 255;

// Places `file` under `name` in the private directory; returns its path,
// or null after printing the problem.
char *place_stored_file(const start_state &start, const stored_file *file, const char *name)
{
    // Where it can, the file is a link to the copy that the user's other
    // programs share; otherwise it is written here.  Only a cache directory
    // that the launcher made shares: a cleaning run leaves nothing behind.
    if (start.cache)
        link_shared_copy(start.user_fd, start.dir_fd, name, file);
    stored_target target;
    int fd = open_stored_file(start.program, start.dir_fd, start.dir, name, file->size, &target);
    if (fd == stored_file_present)
        return target.path;
    if (fd == 0 || write_stored_file(start.program, fd, file, &target) != 0)
        return nullptr;
    return target.path;
}

// Whether the FILE records of the program file `fd`, and their heads
// against its packed mark, are sound: checked once per file identity, here,
// so that the host need not check them again.  The mark lies in this very
// file, ahead of the payload, in the boot script that the stored host
// carries.  Anything else is left to the host and the boot, which say what
// is wrong.
bool records_sound(int fd, uint64_t *mark_at)
{
    program_payload payload;
    if (!payload_open(fd, false, &payload))
        return false;
    std::string_view loader(reinterpret_cast<const char *>(payload.map), payload.data_pos);
    packed_mark mark = find_packed_mark(loader);
    *mark_at = mark.present ? mark.at : 0;
    bool sound = payload_matches_mark(payload, mark);
    munmap(const_cast<unsigned char *>(payload.map), payload.size);
    return sound;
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
// directory; returns the loader's path, or null after printing the problem.
// Its name there, below the private directory, is `*name`.
char *place_c_library(const start_state &start, std::string *name)
{
    std::string folder = std::string(start.dir) + "/" + c_library_folder;
    if (create_private_dir_at(start.program, start.dir_fd, c_library_folder, folder.c_str()) != 0)
        return nullptr;
    for (unsigned i = 0; i < stored_c_library_count; ++i) {
        std::string name = std::string(c_library_folder) + "/" + stored_c_library[i]->name;
        if (!place_stored_file(start, stored_c_library[i], name.c_str()))
            return nullptr;
    }
    *name = std::string(c_library_folder) + "/" + loader_name(start.program_file);
    return place_stored_file(start, &stored_loader, name->c_str());
}

// The per-user copies of the files every start places, written while a
// first start reads the program file; placing them later only links them.
void place_shared_copies(start_state *start)
{
    place_shared_copy(start->user_fd, &stored_runtime_library);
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
    for (const stored_file *file : {&stored_runtime_library, &stored_host, &stored_loader})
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
    // The carried loader is given its search path as an option; the
    // machine's reads it from the environment.
    if (machine_libc)
        prefix_library_path(start.dir);

    if (!place_stored_file(start, &stored_runtime_library, stored_runtime_library.name))
        return startup_failure;
    // The host is written under the program's own file name, so that it
    // shows up under that name in process lists.
    std::string run_name = path_basename(start.program_file);
    start.host_path = place_stored_file(start, &stored_host, run_name.c_str());
    if (!start.host_path)
        return startup_failure;

    const char *run = start.host_path;
    char **run_argv = argv;
    if (!machine_libc) {
        // The loader's search path is a list split at these characters; a
        // folder named with one would send it to the machine's libc.so.6.
        if (std::strpbrk(start.dir, ":;")) {
            report_error(start.program, "using directory", start.dir,
                         "the dynamic loader cannot search a folder whose path holds ':' or ';'"
                         " (set TMPDIR to another folder)");
            return startup_failure;
        }
        char *loader = place_c_library(start, &run_name);
        if (!loader)
            return startup_failure;
        run_argv = carried_loader_argv(loader, start.dir, start.host_path, argv);
        if (!run_argv) {
            report_error(start.program, "starting", start.host_path, "out of memory");
            return startup_failure;
        }
        run = loader;
    }

    env_set("KOZ_SPAWNED", "1");

    // Unless the private directory goes after the run, nothing is left to
    // do here: the host takes this process's place, with the hold on the
    // cache directory.
    if (!clean_requested()) {
        exec_in_place(start.program, {start.dir_fd, run_name.c_str(), run}, run_argv,
                      start.cache ? start.dir_fd : -1);
        return host_not_started;
    }

    child_end end = spawn_and_wait(start.program, {start.dir_fd, run_name.c_str(), run}, run_argv);

    remove_private_dir(start.dir);

    if (!end.started)
        return finish_child_wait(0, host_not_started);
    return finish_child_wait(end.signal, end.exit_code);
}
