// The host: the second stage.  It embeds the interpreter, gives it the boot
// script as a command-line program followed by the process's arguments, and
// exits with the interpreter's status.  The launcher starts it from the
// private directory, where libperl lies beside it (RUNPATH $ORIGIN).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

#include "perlxsi.h"

#include "control.h"
#include "env.h"
#include "mktmpdir.h"
#include "remove.h"
#include "runhost.h"

// Generated from the boot script by the build; zero-terminated.
extern "C" const char koz_boot_script[];

extern char **environ;

namespace {

PerlInterpreter *my_perl = nullptr;

// Program name, "-e", the boot script, "--", then the arguments.
char **interpreter_argv = nullptr;
int host_option_count = 0;

char *saved_private_dir = nullptr;

// The interpreter's own exit status: END blocks run inside perl_destruct
// and may still change $?, so the status is what perl_destruct reports.
int run_interpreter(int argc)
{
    perl_construct(my_perl);
    PL_perl_destruct_level = 0;
    PL_exit_flags |= PERL_EXIT_DESTRUCT_END;
    PL_exit_flags |= PERL_EXIT_EXPECTED;

    int parsed = perl_parse(my_perl, host_xs_init, host_option_count + argc - 1,
                            interpreter_argv, environ);
    if (parsed == 0)
        perl_run(my_perl);
    return perl_destruct(my_perl);
}

void build_interpreter_argv(int argc, char **argv)
{
    interpreter_argv =
        static_cast<char **>(Perl_safesysmalloc(sizeof(char *) * (argc + 5)));
    // The process's own string, so that what the application sets $0 to
    // shows in process listings.
    interpreter_argv[0] = argv[0];
    interpreter_argv[1] = const_cast<char *>("-e");
    interpreter_argv[2] = const_cast<char *>(koz_boot_script);
    interpreter_argv[3] = const_cast<char *>("--");
    host_option_count = 4;
    for (int i = 1; i < argc; ++i)
        interpreter_argv[host_option_count + i - 1] = argv[i];
    interpreter_argv[host_option_count + argc - 1] = nullptr;
}

// The launcher may have raised the stack limit to make room for a long
// command line; the application runs under the limit the user set.  The
// limit is only ever lowered here.
void restore_stack_limit()
{
    const char *text = env_get(stack_limit_variable);
    if (!text)
        return;
    char *end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    struct rlimit limit;
    if (errno == 0 && end != text && *end == '\0' && getrlimit(RLIMIT_STACK, &limit) == 0 &&
        value < limit.rlim_cur) {
        limit.rlim_cur = static_cast<rlim_t>(value);
        setrlimit(RLIMIT_STACK, &limit);
    }
    env_unset(stack_limit_variable);
}

} // namespace

XS(boot_builtin)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    PERL_UNUSED_VAR(items);

    PL_tainted = TRUE;

    const char *initialized = env_get("KOZ_INITIALIZED");
    if (!initialized || std::strcmp(initialized, "1") != 0)
        init_control_env();

    // Drop the host's own options should they have reached @ARGV.
    AV *args = get_av("ARGV", GV_ADD);
    int matched = 1;
    for (; matched < host_option_count; ++matched) {
        SV **element = av_fetch(args, matched - 1, 0);
        if (!element || std::strcmp(SvPV_nolen(*element), interpreter_argv[matched]) != 0)
            break;
    }
    if (matched == host_option_count)
        for (int i = 1; i < host_option_count; ++i)
            SvREFCNT_dec(av_shift(args));

    SV *interpreter_name = get_sv("\030", GV_ADD);
    sv_setpv(interpreter_name, "perl");
    SvSETMAGIC(interpreter_name);

    // $0's set-magic may rewrite the program name string in place; it is put
    // back as it was.
    char *name = interpreter_argv[0];
    size_t name_length = std::strlen(name);
    SV *script_name = get_sv("0", GV_ADD);
    sv_setpv(script_name, name);
    char *saved_name = savepvn(name, name_length);
    SvSETMAGIC(script_name);
    std::memcpy(name, saved_name, name_length);
    name[name_length] = '\0';
    Safefree(saved_name);

    PL_tainted = FALSE;
    // PL_compcv is left as it is: the boot script's file scope is still being
    // compiled around this call, and without it lexicals declared after the
    // BEGIN block silently lose their values.

    const char *temp = env_get("KOZ_TEMP");
    saved_private_dir = (temp && *temp) ? strdup(temp) : nullptr;
    if (!saved_private_dir) {
        saved_private_dir = make_private_dir(interpreter_argv);
        if (!saved_private_dir)
            my_exit(2);
    }
    if (create_private_dir(interpreter_argv[0], saved_private_dir) != 0)
        my_exit(2);

    XSRETURN_EMPTY;
}

// A script that the archive runtime runs with stack clearing asked for
// calls this first.  Such a script runs from inside the boot's compile
// phase, several calls deep; the temporaries its callers still hold would
// otherwise live as long as the application does.
XS(clear_stack_builtin)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    PERL_UNUSED_VAR(items);
    FREETMPS;
    XSRETURN_EMPTY;
}

int main(int argc, char **argv, char **env)
{
    restore_stack_limit();
    PERL_SYS_INIT3(&argc, &argv, &env);
    build_interpreter_argv(argc, argv);

    my_perl = perl_alloc();
    if (!my_perl)
        return 1;
    int status = run_interpreter(argc);

    if (!env_get("KOZ_SPAWNED")) {
        const char *dir = saved_private_dir ? saved_private_dir : env_get("KOZ_TEMP");
        if (dir)
            remove_private_dir(dir);
    }

    perl_free(my_perl);
    PERL_SYS_TERM();
    return status;
}
