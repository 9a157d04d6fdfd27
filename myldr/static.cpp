// The launcher: the program the user starts.  It prepares the private
// directory, writes the interpreter library and the host into it, hands its
// arguments over through the environment, runs the host and returns what the
// host returned.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control.h"
#include "env.h"
#include "mktmpdir.h"
#include "progpath.h"
#include "remove.h"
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

// The exact strings travel in KOZ_ARGC and KOZ_ARGV_<n>.  They are set
// verbatim: an argument that begins with "=" keeps it.
void hand_over_arguments(int argc, char **argv, char *count_text, size_t count_size)
{
    std::snprintf(count_text, count_size, "%i", argc);
    env_set("KOZ_ARGC", count_text);
    for (int i = 0; i < argc; ++i) {
        char *name = static_cast<char *>(std::malloc(32));
        if (!name)
            continue;
        std::snprintf(name, 32, "KOZ_ARGV_%i", i);
        env_set_raw(name, argv[i]);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // execve() allows an empty argument vector; everything below names the
    // program by argv[0].
    if (argc < 1 || !argv[0]) {
        std::fprintf(stderr, "koz: started without a program name - aborting.\n");
        return startup_failure;
    }
    const char *program = argv[0];

    constexpr size_t count_size = 1024;
    char *count_text = static_cast<char *>(std::malloc(count_size));
    if (!count_text)
        return startup_failure;

    init_control_env();

    if (!make_private_dir(argv))
        return startup_failure;

    const char *temp = env_get("KOZ_TEMP");
    if (!temp || !*temp) {
        std::fprintf(stderr, "%s: KOZ_TEMP could not be set - aborting.\n", program);
        return startup_failure;
    }
    char *dir = strdup(temp);
    if (!dir || create_private_dir(program, dir) != 0)
        return startup_failure;

    if (place_stored_file(program, dir, &stored_runtime_library, stored_runtime_library.name) != 0)
        return startup_failure;
    if (place_stored_file(program, dir, &stored_host, own_base_name(argv[0])) != 0)
        return startup_failure;
    const char *host_path = stored_file_path;

    hand_over_arguments(argc, argv, count_text, count_size);
    env_set("KOZ_SPAWNED", "1");

    child_end end = spawn_and_wait(program, host_path, argv);

    remove_private_dir(dir);

    if (!end.started)
        return finish_child_wait(0, host_not_started);
    return finish_child_wait(end.signal, end.exit_code);
}
