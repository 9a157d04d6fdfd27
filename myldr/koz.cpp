// The host: the second stage.  It embeds the interpreter, linked into it
// whole (and answering to libperl.so's name for the extension libraries
// that name it), and exits with the interpreter's status.  The launcher
// starts it from the private directory.
//
// A packed program's main script is the interpreter's main program, read
// from a memory file as perl reads a script file: it runs at the top level,
// with its own #! switches, __END__ and exit statuses, exactly as under
// perl.  The boot script runs first, in a BEGIN block placed ahead of the
// script's first line as perl -M places a module's use.  Without such a
// script (a loader without an archive, an archive without a main script,
// --koz-options) the boot script itself is the program, given with -e,
// and runs the script or the loader options it finds.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "perlxsi.h"

#include "archive.h"
#include "builtins.h"
#include "warmstart.h"
#include "xsloader.h"
#include "control.h"
#include "env.h"
#include "hostlibc.h"
#include "mktmpdir.h"
#include "progpath.h"
#include "remove.h"
#include "runhost.h"
#include "writeall.h"

// Generated from the boot scripts by the build; zero-terminated.
extern "C" const char koz_boot_script[];
extern "C" const char koz_pod_script[];

extern char **environ;

void main_program_xs_init(pTHX);

namespace {

// The state of this start.  The interpreter's callbacks take no argument of
// the host's, so it lives here, once.
struct host_start {
    PerlInterpreter *perl = nullptr;
    // The name the program was started by (argv[0] as the launcher got it),
    // and whether a launcher started this host.
    char *started_as = nullptr;
    bool spawned = false;
    // The vector given to perl_parse, and how many of its leading entries
    // are the host's own (program name, -e, the boot script, --).
    char **interpreter_argv = nullptr;
    int interpreter_argc = 0;
    int host_option_count = 0;
    // The program's main script as perl's main program: the program file's
    // name, which is also the script's file name, and the memory file that
    // holds the script.
    bool main_program = false;
    bool warm = false;
    // Started through the carried dynamic loader, on the carried C library.
    bool carried_libc = false;
    const char *program = nullptr;
    int script_fd = -1;
    bool booted = false;
    char *private_dir = nullptr;
    // PERL5OPT, kept from the interpreter's start and given back to %ENV.
    char *perl5opt = nullptr;
    // The first entry of what serves the packed modules in @INC, and the
    // interpreter's own require.
    SV *packed_head = nullptr;
    Perl_ppaddr_t original_require = nullptr;
};

host_start host;

// The interpreter's own exit status: END blocks run inside perl_destruct
// and may still change $?, so the status is what perl_destruct reports.
int run_interpreter()
{
    PerlInterpreter *my_perl = host.perl;
    if (host.carried_libc)
        quiet_locale_begin();
    perl_construct(my_perl);
    if (host.carried_libc)
        quiet_locale_end();
    PL_perl_destruct_level = 0;
    PL_exit_flags |= PERL_EXIT_DESTRUCT_END;
    PL_exit_flags |= PERL_EXIT_EXPECTED;

    int parsed = perl_parse(host.perl, host.main_program ? main_program_xs_init : host_xs_init,
                            host.interpreter_argc, host.interpreter_argv, environ);
    if (parsed == 0)
        perl_run(my_perl);
    return perl_destruct(my_perl);
}

char **new_vector(int size)
{
    return static_cast<char **>(Perl_safesysmalloc(sizeof(char *) * size));
}

// Program name, "-e", the boot script, "--", then the arguments.
void build_boot_argv(int argc, char **argv)
{
    char **v = new_vector(argc + 5);
    // The process's own string, so that what the application sets $0 to
    // shows in process listings.
    v[0] = argv[0];
    v[1] = const_cast<char *>("-e");
    v[2] = const_cast<char *>(koz_boot_script);
    v[3] = const_cast<char *>("--");
    host.host_option_count = 4;
    for (int i = 1; i < argc; ++i)
        v[host.host_option_count + i - 1] = argv[i];
    v[host.host_option_count + argc - 1] = nullptr;
    host.interpreter_argv = v;
    host.interpreter_argc = host.host_option_count + argc - 1;
}

// Program name, the memory file that holds the script, then the arguments.
void build_main_program_argv(int argc, char **argv)
{
    static char script_path[32];
    std::snprintf(script_path, sizeof script_path, "/dev/fd/%d", host.script_fd);
    char **v = new_vector(argc + 2);
    v[0] = argv[0];
    v[1] = script_path;
    for (int i = 1; i < argc; ++i)
        v[i + 1] = argv[i];
    v[argc + 1] = nullptr;
    host.interpreter_argv = v;
    host.interpreter_argc = argc + 1;
    host.host_option_count = 1;
}

// The program's main script in a memory file, or -1 when the program has
// none for the interpreter to run as its main program.  A damaged archive
// also gives -1: the boot script then reads it and says what is wrong.
int main_script_descriptor(const char *program_file, bool *warm)
{
    int fd = open(program_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    program_archive archive;
    std::string text;
    std::uint32_t crc = 0;
    int script = -1;
    if (archive_open(fd, &archive) &&
        (archive_read(archive, "script/main.pl", &text, &crc) || archive_read(archive, "main.pl", &text, &crc)))
        script = memfd_create("main.pl", MFD_CLOEXEC);
    if (script >= 0 && (!write_all(script, text.data(), text.size()) || lseek(script, 0, SEEK_SET) != 0)) {
        close(script);
        script = -1;
    }
    if (script >= 0)
        *warm = warm_start_prepare(program_file, fd, archive, env_get("KOZ_TEMP"), crc, text);
    close(fd);
    return script;
}

// Whether this start runs the program's main script as the interpreter's
// main program; the first argument --koz-options asks for the loader
// options instead.
void choose_start(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--koz-options") == 0)
        return;
    const char *program = env_get("KOZ_PROGNAME");
    if (!program || !*program)
        program = locate_program(argv[0]);
    if (!program || std::strchr(program, '\n'))
        return;
    host.script_fd = main_script_descriptor(program, &host.warm);
    if (host.script_fd < 0)
        return;
    host.main_program = true;
    host.program = strdup(program);
    // Switches and modules meant for the user's own perl are not the
    // program's: a sealed program could not even load such a module.  The
    // processes the program starts still get the variable.
    if (const char *opt = env_get("PERL5OPT")) {
        host.perl5opt = strdup(opt);
        env_unset("PERL5OPT");
    }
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

// Marks close-on-exec each descriptor named in the environment variable
// `variable` (decimal numbers, separated by spaces) that `kept` accepts,
// and takes the variable away: the launcher hands these on to this process
// alone, and the programs started from here do not get them.
void keep_from_programs(const char *variable, bool (*kept)(int fd))
{
    const char *value = env_get(variable);
    if (!value)
        return;
    std::string text = value;
    env_unset(variable);
    for (const char *at = text.c_str(); *at;) {
        char *end = nullptr;
        long fd = std::strtol(at, &end, 10);
        if (end == at || (*end && *end != ' '))
            break;
        for (at = end; *at == ' ';)
            ++at;
        if (fd <= 2 || fd >= INT_MAX || !kept(static_cast<int>(fd)))
            continue;
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0)
            fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

// The descriptor that holds the cache directory's lock, which a launcher
// that gave its place to the host hands on: the lock lasts as long as it is
// open here or in a process forked from here.
bool is_directory(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// The memory files that a launcher without room on disk started this host
// from, mapped by now: only sealed memory files are taken for them.
bool is_sealed(int fd)
{
    return fcntl(fd, F_GET_SEALS) >= 0;
}

// A launcher that starts the host on the machine's loader puts the private
// directory in front of the library search path so that this process finds
// the shared libraries placed there; the dynamic loader has read it by now.
// The program and its children see the search path the user had.  (The
// carried loader takes its search path as an option and leaves the
// variable as the user set it.)
void restore_library_path()
{
    if (!env_get("KOZ_SPAWNED"))
        return;
    if (const char *saved = env_get(saved_library_path_variable)) {
        env_set_raw(library_path_variable, saved);
        env_unset(saved_library_path_variable);
        return;
    }
    const char *dir = env_get("KOZ_TEMP");
    const char *path = env_get(library_path_variable);
    if (dir && path && std::strcmp(dir, path) == 0)
        env_unset(library_path_variable);
}

// $0 as perl sets it for a script started by its #! line: the path the
// program was started by, as given (relative, or through a link, as it
// was), or for a bare name the file the shell found along PATH, when that
// is this very program.  `file` (the program file) otherwise.
std::string name_as_started(const char *started_as, const char *file)
{
    if (!started_as || !*started_as || std::strchr(started_as, '\n'))
        return file;
    if (std::strchr(started_as, '/'))
        return started_as;
    struct stat self;
    const char *path = env_get("PATH");
    if (!path || stat(file, &self) != 0)
        return file;
    for (const char *element = path;; ++element) {
        const char *end = std::strchr(element, ':');
        std::string dir(element, end ? static_cast<size_t>(end - element) : std::strlen(element));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + started_as;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return st.st_dev == self.st_dev && st.st_ino == self.st_ino ? candidate : std::string(file);
        if (!end)
            return file;
        element = end;
    }
}

// The control variables through which the stages talk stay readable in the
// program's %ENV (KOZ_TEMP, KOZ_PROGNAME and KOZ_0 are documented there)
// but leave the environment that the program's children get: they see
// what the user started the program with.  The C library's array is
// changed behind %ENV, which keeps its own copies.
void keep_from_children()
{
    clean_requested();    // decided now, from KOZ_CLEAN, for the end of the run
    for (const char *name : {"KOZ_0", "KOZ_CHECKED", "KOZ_INITIALIZED", "KOZ_PROGNAME", "KOZ_SPAWNED",
                             "KOZ_TEMP", "KOZ_CLEAN", "KOZ_DEBUG", "KOZ_BASE_NOTED"})
        env_unset(name);
}

// $0's set-magic may rewrite the program name string in place; it is put
// back as it was.
void set_program_name(pTHX_ char *name)
{
    size_t name_length = std::strlen(name);
    SV *script_name = get_sv("0", GV_ADD);
    sv_setpv(script_name, name);
    char *saved_name = savepvn(name, name_length);
    SvSETMAGIC(script_name);
    std::memcpy(name, saved_name, name_length);
    name[name_length] = '\0';
    Safefree(saved_name);
}

// Drops the host's own options should they have reached @ARGV.
void drop_host_options(pTHX)
{
    AV *args = get_av("ARGV", GV_ADD);
    int matched = 1;
    for (; matched < host.host_option_count; ++matched) {
        SV **element = av_fetch(args, matched - 1, 0);
        if (!element || std::strcmp(SvPV_nolen(*element), host.interpreter_argv[matched]) != 0)
            break;
    }
    if (matched == host.host_option_count)
        for (int i = 1; i < host.host_option_count; ++i)
            SvREFCNT_dec(av_shift(args));
}

void set_script_file(pTHX_ const char *name)
{
    CopFILE_free(&PL_compiling);
    CopFILE_set(&PL_compiling, name);
}

bool is_packed_head(SV *entry)
{
    return entry && SvROK(entry) && SvROK(host.packed_head) && SvRV(entry) == SvRV(host.packed_head);
}

void call_boot_sub(pTHX_ const char *name)
{
    if (host.warm)
        warm_start_compile_later(aTHX);
    dSP;
    PUSHMARK(SP);
    call_pv(name, G_DISCARD | G_NOARGS);
}

// Every require of the program goes through here.  Packed modules win over
// any folder the program put in front of them; Pod::Usage, once compiled,
// reads the program's own documentation instead of the executable's bytes.
OP *require_packed_first(pTHX)
{
    SV *name = *PL_stack_sp;
    // A version to require, or a do-file, goes straight on.
    if (PL_op->op_type != OP_REQUIRE || SvNIOKp(name) || SvVOK(name))
        return host.original_require(aTHX);

    if (host.packed_head) {
        AV *inc = GvAVn(PL_incgv);
        SV **first = av_fetch(inc, 0, 0);
        if (!first || !is_packed_head(*first))
            call_boot_sub(aTHX_ "__koz_pl::_packed_first");
    }

    STRLEN length = 0;
    const char *file = SvPV_const(name, length);
    bool pod_usage = length == 12 && std::memcmp(file, "Pod/Usage.pm", 12) == 0 &&
                     !hv_exists(GvHVn(PL_incgv), file, length);
    // A warm start points DynaLoader at the extension libraries of the
    // FILE records as soon as DynaLoader comes in.
    bool dynaloader = host.warm && length == 13 && std::memcmp(file, "DynaLoader.pm", 13) == 0 &&
                      !hv_exists(GvHVn(PL_incgv), file, length);
    bool xsloader = host.warm && length == 11 && std::memcmp(file, "XSLoader.pm", 11) == 0 &&
                    !hv_exists(GvHVn(PL_incgv), file, length);
    OP *next = host.original_require(aTHX);
    // The module's subs exist once it is compiled, before its body runs.
    if (pod_usage)
        eval_unnumbered(aTHX_ koz_pod_script, true);
    if (dynaloader)
        call_boot_sub(aTHX_ "__koz_pl::_warm_dynaloader");
    if (xsloader)
        warm_take_over_xsloader(aTHX);
    return next;
}

void take_over_require(pTHX)
{
    AV *packed = get_av("__koz_pl::packed_inc", 0);
    SV **head = packed ? av_fetch(packed, 0, 0) : nullptr;
    if (head && SvROK(*head))
        host.packed_head = newSVsv(*head);
    host.original_require = PL_ppaddr[OP_REQUIRE];
    PL_ppaddr[OP_REQUIRE] = require_packed_first;
}

// Runs the boot script ahead of the program's main script.  A failure is
// reported as perl reports a script that dies before it runs: the message
// as raised, and status 255.
void run_boot_script(pTHX)
{
    sv_setiv(get_sv("__koz_pl::main_program", GV_ADD), 1);
    eval_unnumbered(aTHX_ koz_boot_script, false);
    if (SvTRUE(ERRSV)) {
        STRLEN length = 0;
        const char *message = SvPV(ERRSV, length);
        PerlIO_write(PerlIO_stderr(), message, length);
        PerlIO_flush(PerlIO_stderr());
        my_exit(255);
    }
    // Ops made from here on, the whole program's among them, take it.
    take_over_require(aTHX);
}

} // namespace

// The main program is the script in the memory file, compiled under the
// program's own name; the boot goes ahead of its first line.
void main_program_xs_init(pTHX)
{
    host_xs_init(aTHX);
    std::string name = name_as_started(host.started_as, host.program);
    set_script_file(aTHX_ name.c_str());
    PL_origfilename = savepv(name.c_str());
    if (!PL_preambleav)
        PL_preambleav = newAV();
    av_unshift(PL_preambleav, 1);
    av_store(PL_preambleav, 0, newSVpvs("BEGIN { Internals::KOZ::BOOT() }"));
}

XS(boot_builtin)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    PERL_UNUSED_VAR(items);

    // The boot script calls it too, first thing; in a main-program start it
    // has run already, and runs the boot script itself.
    if (host.booted)
        XSRETURN_EMPTY;
    host.booted = true;

    PL_tainted = TRUE;

    const char *initialized = env_get("KOZ_INITIALIZED");
    if (!initialized || std::strcmp(initialized, "1") != 0)
        init_control_env();

    if (!host.main_program)
        drop_host_options(aTHX);

    SV *interpreter_name = get_sv("\030", GV_ADD);
    sv_setpv(interpreter_name, "perl");
    SvSETMAGIC(interpreter_name);

    // A main program has $0 from perl already: the program's own name.
    if (!host.main_program)
        set_program_name(aTHX_ host.interpreter_argv[0]);

    PL_tainted = FALSE;
    // PL_compcv is left as it is: the boot script's file scope is still being
    // compiled around this call, and without it lexicals declared after the
    // BEGIN block silently lose their values.

    const char *temp = env_get("KOZ_TEMP");
    host.private_dir = (temp && *temp) ? strdup(temp) : nullptr;
    if (!host.private_dir) {
        host.private_dir = make_private_dir(host.interpreter_argv);
        if (!host.private_dir)
            my_exit(2);
    }
    // A launcher start has made and checked it already.
    if (!host.spawned && create_private_dir(host.interpreter_argv[0], host.private_dir) != 0)
        my_exit(2);

    if (host.main_program) {
        if (host.perl5opt) {
            SV *opt = *hv_fetchs(GvHVn(PL_envgv), "PERL5OPT", TRUE);
            sv_setpv(opt, host.perl5opt);
            SvSETMAGIC(opt);
        }
        if (host.warm) {
            warm_start_boot(aTHX);
            take_over_require(aTHX);
        } else {
            run_boot_script(aTHX);
        }
        keep_from_children();
    }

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
    host.spawned = env_get("KOZ_SPAWNED") != nullptr;
    host.started_as = argc > 0 && argv[0] ? strdup(argv[0]) : nullptr;
    host.carried_libc = started_by_carried_loader(argv);
    if (host.carried_libc) {
        tidy_argument_area(argc, argv);
        name_process(env_get("KOZ_PROGNAME"));
    }
    restore_stack_limit();
    restore_library_path();
    keep_from_programs(held_dir_variable, is_directory);
    keep_from_programs(memory_files_variable, is_sealed);
    PERL_SYS_INIT3(&argc, &argv, &env);
    choose_start(argc, argv);
    if (host.main_program)
        build_main_program_argv(argc, argv);
    else
        build_boot_argv(argc, argv);

    host.perl = perl_alloc();
    if (!host.perl)
        return 1;
    int status = run_interpreter();
    PerlInterpreter *my_perl = host.perl;

    if (!host.spawned) {
        const char *dir = host.private_dir;
        if (dir)
            remove_private_dir(dir);
    }

    perl_free(my_perl);
    PERL_SYS_TERM();
    return status;
}
