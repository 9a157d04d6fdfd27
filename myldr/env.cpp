// Environment access.  The routines work on the C library's own array, the
// one getenv() reads and posix_spawn() is handed, so no change gets lost
// between what this process sees and what its child receives.
#include "env.h"

#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

// Set once the array in `environ` is ours.  The array the process started
// with belongs to the C library's start-up code and must not be resized.
bool array_owned = false;

size_t name_length(const char *name)
{
    const char *eq = std::strchr(name, '=');
    return eq ? static_cast<size_t>(eq - name) : std::strlen(name);
}

char *make_entry(const char *name, size_t name_len, const char *value)
{
    size_t value_len = std::strlen(value);
    char *entry = static_cast<char *>(std::malloc(name_len + value_len + 2));
    if (!entry)
        return nullptr;
    std::memcpy(entry, name, name_len);
    entry[name_len] = '=';
    std::memcpy(entry + name_len + 1, value, value_len + 1);
    return entry;
}

} // namespace

char *env_lookup(const char *name, int *index)
{
    char **env = environ;
    if (!name || !env)
        return nullptr;
    size_t n = name_length(name);
    for (int i = 0; env[i]; ++i) {
        if (std::strncmp(env[i], name, n) == 0 && env[i][n] == '=') {
            if (index)
                *index = i;
            return env[i] + n + 1;
        }
    }
    return nullptr;
}

char *env_get(const char *name)
{
    return env_lookup(name, nullptr);
}

int env_set(const char *name, const char *value)
{
    if (value[0] == '=')
        ++value;
    return env_set_raw(name, value);
}

int env_set_raw(const char *name, const char *value)
{
    int index = 0;
    char *old = env_lookup(name, &index);
    if (old) {
        if (std::strlen(old) >= std::strlen(value)) {
            std::memmove(old, value, std::strlen(value) + 1);
            return 0;
        }
        char *entry = make_entry(name, name_length(name), value);
        if (!entry)
            return -1;
        environ[index] = entry;
        return 0;
    }

    char *entry = make_entry(name, name_length(name), value);
    if (!entry)
        return -1;
    size_t count = 0;
    if (environ)
        while (environ[count])
            ++count;
    char **grown;
    if (array_owned) {
        grown = static_cast<char **>(std::realloc(environ, (count + 2) * sizeof(char *)));
    } else {
        grown = static_cast<char **>(std::malloc((count + 2) * sizeof(char *)));
        if (grown && count)
            std::memcpy(grown, environ, count * sizeof(char *));
    }
    if (!grown) {
        std::free(entry);
        return -1;
    }
    grown[count] = entry;
    grown[count + 1] = nullptr;
    environ = grown;
    array_owned = true;
    return 0;
}

void env_unset(const char *name)
{
    int index = 0;
    while (env_lookup(name, &index)) {
        char **env = environ;
        for (int i = index; env[i]; ++i)
            env[i] = env[i + 1];
    }
}
