// Control variable initialisation and the clean flag.
#include "control.h"

#include <cstring>

#include "env.h"

// Kept in initialised writable data, under a name the linker keeps, so that
// the bytes exist in the file exactly once per image and can be rewritten
// there without changing its length.
__attribute__((used)) char koz_clean_field[clean_field_size] =
    "__ENV_KOZ_CLEAN__               ";

namespace {

// Length of "__ENV_KOZ_" plus "__" plus the key "CLEAN".
constexpr int field_value_offset = 17;
constexpr char clean_assignment[] = "KOZ_CLEAN=";
constexpr int clean_assignment_length = sizeof clean_assignment - 1;

int clean_flag = -1;

// Inherited from an enclosing run; only index 0 of the argument variables,
// the others are overwritten by the launcher's own hand-over.
constexpr const char *inherited[] = {
    "KOZ_INITIALIZED", "KOZ_SPAWNED", "KOZ_TEMP",     "KOZ_CLEAN", "KOZ_DEBUG",
    "KOZ_CACHE",       "KOZ_PROGNAME", "KOZ_ARGC",    "KOZ_ARGV_0", "KOZ_LIBPATH",
    "KOZ_CHECKED",     "KOZ_HOLD_FD",  "KOZ_BASE_NOTED", "KOZ_MEMORY_FDS",
};

// The field may have been rewritten in the file after compilation, so it is
// read byte by byte through a volatile view rather than as a known constant.
void copy_clean_field(char *out)
{
    const volatile char *field = koz_clean_field;
    for (int i = 0; i < clean_field_size; ++i)
        out[i] = field[i];
    out[clean_field_size - 1] = '\0';
}

} // namespace

void init_control_env()
{
    char field[clean_field_size];
    copy_clean_field(field);

    for (const char *name : inherited)
        env_unset(name);

    if (const char *debug = env_get("KOZ_GLOBAL_DEBUG"))
        env_set("KOZ_DEBUG", debug);

    if (const char *temp = env_get("KOZ_GLOBAL_TEMP")) {
        env_set("KOZ_TEMP", temp);
    } else if (const char *clean = env_get("KOZ_GLOBAL_CLEAN")) {
        env_set("KOZ_CLEAN", clean);
    } else if (std::strncmp(field + field_value_offset, clean_assignment,
                            clean_assignment_length) == 0) {
        env_set("KOZ_CLEAN", field + field_value_offset + clean_assignment_length);
    }

    env_set("KOZ_INITIALIZED", "1");
}

int clean_requested()
{
    if (clean_flag != -1)
        return clean_flag;
    const char *clean = env_get("KOZ_CLEAN");
    clean_flag = (clean && clean[0] != '\0' && clean[0] != '0') ? 1 : 0;
    return clean_flag;
}

void request_clean()
{
    env_set("KOZ_CLEAN", "1");
    clean_flag = 1;
}
