// The launcher: the program the user starts.  It prepares the private
// directory, writes the interpreter library and the host into it, runs the
// host with its own argument vector and returns what the host returned.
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
    // programs share; otherwise it is written here.
    link_shared_copy(start.dir, name, file);
    stored_target target;
    int fd = open_stored_file(start.program, start.dir, name, file->size, &target);
    if (fd == stored_file_present)
        return target.path;
    if (fd == 0 || write_stored_file(start.program, fd, file, &target) != 0)
        return nullptr;
    return target.path;
}

// The mark of how the program was packed, as output mode wrote it into the
// boot script that the stored host carries: it lies in this very file,
// ahead of the payload, as the first field of its name.  The name is put
// together here, so that this code holds no second field.
packed_mark loader_mark(const unsigned char *map, size_t size)
{
    packed_mark mark;
    // Only the loader, ahead of the payload, is searched.
    if (size < 12 || std::memcmp(map + size - 8, "\nKOZ.pm\n", 8) != 0)
        return mark;
    const unsigned char *n = map + size - 12;
    size_t payload = (size_t{n[0]} << 24) | (size_t{n[1]} << 16) | (size_t{n[2]} << 8) | n[3];
    if (payload > size - 12)
        return mark;
    size = size - 12 - payload;
    std::string field = std::string("__ENV_KOZ") + "_PACKED__" + "KOZ_PACKED=";
    const void *at = memmem(map, size, field.data(), field.size());
    if (!at)
        return mark;
    const unsigned char *p = static_cast<const unsigned char *>(at) + field.size();
    const unsigned char *end = map + size;
    while (p < end && *p >= 'a' && *p <= 'z')
        ++p;
    if (end - p < 9 || *p != ':')
        return mark;
    std::uint32_t crc = 0;
    for (int i = 1; i <= 8; ++i) {
        int digit = p[i] >= '0' && p[i] <= '9' ? p[i] - '0' : p[i] >= 'a' && p[i] <= 'f' ? p[i] - 'a' + 10 : -1;
        if (digit < 0)
            return mark;
        crc = (crc << 4) | static_cast<std::uint32_t>(digit);
    }
    mark.present = true;
    mark.heads_crc = crc;
    return mark;
}

// Whether the FILE records of the program file `fd`, and their heads
// against its packed mark, are sound: checked once per file identity, here,
// so that the host need not check them again.  Anything else is left to
// the host and the boot, which say what is wrong.
bool records_sound(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return false;
    size_t size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
        return false;
    packed_mark mark = loader_mark(static_cast<const unsigned char *>(map), size);
    munmap(map, size);
    program_payload payload;
    if (!payload_open(fd, mark, false, &payload))
        return false;
    munmap(const_cast<unsigned char *>(payload.map), payload.size);
    return true;
}

// The host's own check of the FILE records may be skipped for the file
// whose identity this names: this start, or an earlier one of the same
// identity, found them sound.  The host compares it with the file it opens.
void pass_checked_identity(const start_state &start)
{
    if (!start.verified || !start.have_id)
        return;
    char text[128];
    std::snprintf(text, sizeof text, "%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRId64 ":%" PRId64,
                  start.id.dev, start.id.ino, start.id.size, start.id.mtime_ns, start.id.ctime_ns);
    env_set("KOZ_CHECKED", text);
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
    start_state start;
    start.program = argv[0];
    start.check_records = records_sound;

    init_control_env();

    const char *path = env_get("PATH");
    start.program_file = find_program(argv[0], path ? strdup(path) : nullptr);
    if (!start.program_file)
        start.program_file = argv[0];
    if (prepare_private_dir(&start) != 0 || hold_cache_dir(&start) != 0)
        return startup_failure;
    pass_checked_identity(start);
    prefix_library_path(start.dir);

    if (!place_stored_file(start, &stored_runtime_library, stored_runtime_library.name))
        return startup_failure;
    // The host is written under the program's own file name, so that it
    // shows up under that name in process lists.
    start.host_path = place_stored_file(start, &stored_host, path_basename(start.program_file));
    if (!start.host_path)
        return startup_failure;

    env_set("KOZ_SPAWNED", "1");

    child_end end = spawn_and_wait(start.program, start.host_path, argv);

    remove_private_dir(start.dir);

    if (!end.started)
        return finish_child_wait(0, host_not_started);
    return finish_child_wait(end.signal, end.exit_code);
}
