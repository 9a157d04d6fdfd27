// The launcher: the program the user starts.  It prepares the private
// directory, writes the interpreter library and the host into it, runs the
// host with its own argument vector and returns what the host returned.
//
// The arguments reach the host in the argument vector alone, which carries
// every string exactly.  A second copy in the environment would halve the
// room the kernel gives a command line and would be inherited by every
// process the application starts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cachenote.h"
#include "control.h"
#include "env.h"
#include "mktmpdir.h"
#include "progpath.h"
#include "remove.h"
#include "report.h"
#include "runhost.h"
#include "shared.h"
#include "stored.h"

namespace {

constexpr int startup_failure = 2;
constexpr int host_not_started = 255;

int place_stored_file(const char *program, const char *dir, const stored_file *file,
                      const char *name)
{
    // Where it can, the file is a link to the copy that the user's other
    // programs share; otherwise it is written here.
    link_shared_copy(dir, name, file);
    int fd = open_stored_file(program, dir, name, file->size);
    if (fd == stored_file_present)
        return 0;
    if (fd == 0)
        return -1;
    return write_stored_file(program, fd, file);
}

// The host is written under the launcher's own file name, so that it shows
// up under the program's name in process lists.
const char *own_base_name(char *argv0)
{
    const char *path = env_get("PATH");
    char *program = find_program(argv0, path ? strdup(path) : nullptr);
    return path_basename(program ? program : argv0);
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
    const char *program = argv[0];

    init_control_env();

    if (!make_private_dir(argv))
        return startup_failure;

    const char *temp = env_get("KOZ_TEMP");
    if (!temp || !*temp) {
        report_error(program, "setting KOZ_TEMP", nullptr, "out of memory");
        return startup_failure;
    }
    char *dir = strdup(temp);
    if (!dir || create_private_dir(program, dir) != 0)
        return startup_failure;
    if (note_cache_use(program, dir, argv[0]) != 0)
        return startup_failure;
    prefix_library_path(dir);

    if (place_stored_file(program, dir, &stored_runtime_library, stored_runtime_library.name) != 0)
        return startup_failure;
    if (place_stored_file(program, dir, &stored_host, own_base_name(argv[0])) != 0)
        return startup_failure;
    const char *host_path = stored_file_path;

    env_set("KOZ_SPAWNED", "1");

    child_end end = spawn_and_wait(program, host_path, argv);

    remove_private_dir(dir);

    if (!end.started)
        return finish_child_wait(0, host_not_started);
    return finish_child_wait(end.signal, end.exit_code);
}
