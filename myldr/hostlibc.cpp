// The host's side of running on the carried C library.
#include "hostlibc.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "env.h"

namespace {

constexpr char argv0_option[] = "--argv0";

// The bounds of the argument area that /proc/PID/cmdline shows, from
// fields 48 and 49 of /proc/self/stat (kernels since 3.5).
bool argument_area(char **start, char **end)
{
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    ssize_t got;
    do {
        got = read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0)
        return false;
    text[got] = '\0';
    // The command name in field 2 is in parentheses and may hold spaces.
    char *p = std::strrchr(text, ')');
    if (!p)
        return false;
    unsigned long long values[2] = {0, 0};
    int field = 2;
    while (*p && field < 49) {
        while (*p && *p != ' ')
            ++p;
        while (*p == ' ')
            ++p;
        ++field;
        if (field >= 48 && *p) {
            char *after = nullptr;
            values[field - 48] = std::strtoull(p, &after, 10);
            if (after == p)
                return false;
        }
    }
    if (field != 49 || values[0] == 0 || values[1] <= values[0])
        return false;
    *start = reinterpret_cast<char *>(values[0]);
    *end = reinterpret_cast<char *>(values[1]);
    return true;
}

const char *locale_variable = "LC_ALL";
bool locale_replaced = false;
char *user_locale = nullptr;   // the user's LC_ALL, or null when unset

} // namespace

bool started_by_carried_loader(char **argv)
{
    // The strings of the argument area lie one after the other; in front of
    // a program's first argument lies other data of the stack, never text
    // that ends in "--argv0".
    return argv && argv[0] &&
           std::memcmp(argv[0] - sizeof argv0_option, argv0_option, sizeof argv0_option) == 0;
}

void tidy_argument_area(int argc, char **argv)
{
    char *start = nullptr, *end = nullptr;
    if (argc < 1 || !argument_area(&start, &end) || argv[0] == start)
        return;
    // Every argument inside the area, in order: what the kernel laid out.
    const char *previous = start;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] < previous || argv[i] >= end || argv[i] + std::strlen(argv[i]) >= end)
            return;
        previous = argv[i] + std::strlen(argv[i]) + 1;
    }
    // Each argument moves towards the start, never past where the next
    // one begins.
    char *to = start;
    for (int i = 0; i < argc; ++i) {
        size_t size = std::strlen(argv[i]) + 1;
        std::memmove(to, argv[i], size);
        argv[i] = to;
        to += size;
    }
    std::memset(to, 0, static_cast<size_t>(end - to));
}

void name_process(const char *program_file)
{
    if (!program_file || !*program_file)
        return;
    const char *slash = std::strrchr(program_file, '/');
    // The kernel keeps the first 15 bytes, as it does for the file name of
    // an executable.
    prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(slash ? slash + 1 : program_file), 0, 0, 0);
}

void quiet_locale_begin()
{
    if (std::setlocale(LC_ALL, ""))
        return;
    const char *fallback = std::setlocale(LC_ALL, "C.UTF-8") ? "C.UTF-8" : "C";
    std::setlocale(LC_ALL, "C");
    const char *old = env_get(locale_variable);
    user_locale = old ? strdup(old) : nullptr;
    if (env_set(locale_variable, fallback) == 0)
        locale_replaced = true;
}

void quiet_locale_end()
{
    if (!locale_replaced)
        return;
    if (user_locale)
        env_set_raw(locale_variable, user_locale);
    else
        env_unset(locale_variable);
    locale_replaced = false;
}
