/*
 * Tests how the launcher chooses and creates its private working directory, each time in a child
 * process whose environment is replaced, so that variable changes stay out of the test process.
 * The child calls make_private_dir and writes name-value lines with the result, its pid and the
 * variables the call touches; the parent parses them with lines(), and an unset variable reads as
 * <unset>. A reusing run expects base/koz-<user>/cache-<sum>, and a cleaning run expects
 * base/koz-<user>/temp-<pid>. When an existing directory is refused, the run gets a fresh
 * directory whose name starts with koz-<user>. and ends in /temp-<pid>.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "env.h"
#include "mktmpdir.h"
#include "test_support.h"

// Declared here so that the child can point the process environment at its own array.
extern char **environ;

namespace {

// These are the search variables whose values the child prints, to check that make_private_dir
// leaves them as the user set them.
const char *const library_variables[] = {
    "LD_LIBRARY_PATH", "KOZ_LIBPATH", "LIBPATH", "LIBRARY_PATH", "PATH", "DYLD_LIBRARY_PATH",
};

std::string user()
{
    // The expected directory names are built from this name, so getpwuid must find the effective
    // user.
    return getpwuid(geteuid())->pw_name;
}

std::string self_exe()
{
    char buffer[4096];
    // One byte is kept spare and the returned length is used, since readlink adds no terminator;
    // on failure the result is empty.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

// Runs make_private_dir in a child whose environment holds exactly
// `entries`, and reports its result, the pid and the variables it touches.
ChildResult make_in_child(const std::vector<std::string> &entries)
{
    return in_child([&] {
        // The array is static so that it outlives the lambda while environ still points at it.
        static std::vector<char *> array;
        for (const std::string &entry : entries)
            array.push_back(strdup(entry.c_str()));
        array.push_back(nullptr);
        // From here on, the child sees exactly the given entries.
        environ = array.data();
        char argv0[] = "prog";
        char *argv[] = {argv0, nullptr};
        // The first argv element supplies the program name that messages begin with, as in "prog:
        // warning:".
        char *dir = make_private_dir(argv);
        std::string out = line("result", dir) + line("pid", std::to_string(getpid()).c_str());
        for (const char *name : {"KOZ_TEMP", "KOZ_CLEAN", "KOZ_PROGNAME"})
            out += line(name, env_get(name));
        for (const char *name : library_variables)
            out += line(name, env_get(name));
        return out;
    });
}

std::string path_dirname_of(const std::string &path)
{
    // The path is cut at the last slash. A path without a slash comes back whole, because substr
    // treats npos as "to the end".
    return path.substr(0, path.rfind('/'));
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    // Only the permission and special bits are kept, and a missing path gives 0; lstat reports a
    // symbolic link itself, not its target.
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

TEST(PrivateDir, PresetDirectoryIsUsedAsItIs)
{
    TempDir base;
    ChildResult child = make_in_child({"KOZ_TEMP=/given/dir", "TMPDIR=" + base.path(), "PATH=/bin"});
    ASSERT_TRUE(child.ok) << child.err;
    auto seen = lines(child.result);
    EXPECT_EQ(seen["result"], "/given/dir");
    EXPECT_EQ(seen["PATH"], "/bin");
    EXPECT_EQ(seen["KOZ_CLEAN"], "<unset>");
    // When KOZ_TEMP is preset, no per-user directory may appear under TMPDIR.
    EXPECT_FALSE(exists(base / ("koz-" + user())));
}

TEST(PrivateDir, CacheDirectoryNamedByContent)
{
    TempDir base;
    // An empty LD_LIBRARY_PATH stays distinct from an unset one: it must come back as an empty
    // value, not as <unset>.
    ChildResult child = make_in_child({"TMPDIR=" + base.path(), "PATH=/usr/bin:/bin",
                                       "LD_LIBRARY_PATH=", "LIBPATH=/lib/x"});
    ASSERT_TRUE(child.ok) << child.err;
    auto seen = lines(child.result);
    const std::string user_dir = base / ("koz-" + user());
    // The expected name ends in the value sha1sum_of gives for the running executable's path.
    const std::string expected = user_dir + "/cache-" + sha1sum_of(self_exe());
    EXPECT_EQ(seen["result"], expected);
    EXPECT_EQ(seen["KOZ_TEMP"], expected);
    EXPECT_EQ(seen["KOZ_CLEAN"], "<unset>");
    EXPECT_EQ(seen["KOZ_PROGNAME"], self_exe());
    // The search variables are the user's: the program's children get them
    // as they were.
    EXPECT_EQ(seen["PATH"], "/usr/bin:/bin");
    EXPECT_EQ(seen["LIBPATH"], "/lib/x");
    EXPECT_EQ(seen["LD_LIBRARY_PATH"], "");
    EXPECT_EQ(seen["LIBRARY_PATH"], "<unset>");
    EXPECT_EQ(seen["KOZ_LIBPATH"], "<unset>");
    // Both are made, private.
    EXPECT_EQ(mode_of(user_dir), 0700u);
    EXPECT_EQ(mode_of(expected), 0700u);
}

TEST(PrivateDir, ProcessDirectoryWhenCleaning)
{
    TempDir base;
    // Trailing blanks on KOZ_CLEAN are accepted, and the value must come back trimmed to 1; a
    // cleaning run's directory carries the pid, so each process gets its own.
    ChildResult child = make_in_child({"TMPDIR=" + base.path(), "KOZ_CLEAN=1   "});
    ASSERT_TRUE(child.ok) << child.err;
    auto seen = lines(child.result);
    EXPECT_EQ(seen["result"], base / ("koz-" + user() + "/temp-" + seen["pid"]));
    EXPECT_EQ(seen["KOZ_CLEAN"], "1");
    // No PATH was given, and none may be added.
    EXPECT_EQ(seen["PATH"], "<unset>");
}

// The launcher puts the private directory in front of the dynamic loader's
// search path for the host alone; what the user had travels in KOZ_LIBPATH
// (absent when the user had nothing) for the host to put back.
TEST(PrivateDir, LibraryPathForTheHost)
{
    struct Case {
        const char *what;
        std::vector<std::string> environment;
        const char *search_path;
        const char *saved;
    };
    // Each row gives the starting environment, the expected LD_LIBRARY_PATH and the expected
    // KOZ_LIBPATH. For /a:/b the result is /p/dir:/a:/b, with /a:/b saved. The ==x row shows that
    // only the first = separates the name from the value.
    const std::vector<Case> cases = {
        {"unset", {}, "/p/dir", "<unset>"},
        {"empty", {"LD_LIBRARY_PATH="}, "/p/dir", ""},
        {"a list", {"LD_LIBRARY_PATH=/a:/b"}, "/p/dir:/a:/b", "/a:/b"},
        {"a stale saved value goes", {"KOZ_LIBPATH=/stale"}, "/p/dir", "<unset>"},
        {"a value that begins with =", {"LD_LIBRARY_PATH==x"}, "/p/dir:=x", "=x"},
    };
    for (const Case &c : cases) {
        ChildResult child = in_child([&] {
            static std::vector<char *> array;
            // The static array is reused across cases, so it is emptied before each case's entries
            // go in.
            array.clear();
            for (const std::string &entry : c.environment)
                array.push_back(strdup(entry.c_str()));
            array.push_back(nullptr);
            environ = array.data();
            prefix_library_path("/p/dir");
            return line("LD_LIBRARY_PATH", env_get("LD_LIBRARY_PATH")) +
                   line("KOZ_LIBPATH", env_get("KOZ_LIBPATH"));
        });
        ASSERT_TRUE(child.ok) << c.what << ": " << child.err;
        auto seen = lines(child.result);
        EXPECT_EQ(seen["LD_LIBRARY_PATH"], c.search_path) << c.what;
        EXPECT_EQ(seen["KOZ_LIBPATH"], c.saved) << c.what;
    }
}

TEST(PrivateDir, BaseDirectoryCandidates)
{
    TempDir root;
    const std::string file = root / "file", temp = root / "temp", tmp = root / "tmp";
    write_file(file, "x");
    mkdir(temp.c_str(), 0755);
    mkdir(tmp.c_str(), 0755);
    struct Case {
        const char *what;
        std::vector<std::string> environment;
        std::string base;
    };
    // TMPDIR is tried before TEMP and TMP, and a candidate that is a file or does not exist is
    // passed over for the next one.
    const std::vector<Case> cases = {
        {"TMPDIR first", {"TMPDIR=" + temp, "TEMP=" + tmp}, temp},
        {"a file is no base", {"TMPDIR=" + file, "TEMP=" + temp}, temp},
        {"missing directory skipped", {"TMPDIR=" + root.path() + "/none", "TMP=" + tmp}, tmp},
    };
    for (const Case &c : cases) {
        std::vector<std::string> environment = c.environment;
        // A cleaning run gives base/koz-<user>/temp-<pid>, so the front of the result shows which
        // base was chosen.
        environment.push_back("KOZ_CLEAN=1");
        ChildResult child = make_in_child(environment);
        ASSERT_TRUE(child.ok) << c.what << ": " << child.err;
        auto seen = lines(child.result);
        EXPECT_EQ(seen["result"], c.base + "/koz-" + user() + "/temp-" + seen["pid"]) << c.what;
    }
}

// A per-user or private directory that is not private is left alone; the run
// gets a fresh directory of its own, removed after it like a cleaning run's,
// and one warning line names the refused directory.
TEST(PrivateDir, UnsafeDirectoryGivesAFreshOne)
{
    struct Case {
        const char *what;
        const char *refused;  // "user" or "cache"
        std::function<void(const std::string &)> prepare;
        std::string problem;
    };
    // The expected reason names the nobody account's number and the test's effective user; the
    // chown in that case succeeds only with the right to give files away, and the case aborts
    // otherwise.
    const std::string other_owner = "it is owned by user " +
                                    std::to_string(getpwnam("nobody")->pw_uid) +
                                    ", not by user " + std::to_string(geteuid());
    const std::vector<Case> cases = {
        {"symbolic link", "user",
         [](const std::string &dir) {
             // The link points at a real mode 0700 directory, so the refusal can come only from
             // its being a link.
             std::string target = dir + "-target";
             mkdir(target.c_str(), 0700);
             if (symlink(target.c_str(), dir.c_str()) != 0)
                 std::abort();
         },
         "it is a symbolic link"},
        {"owned by another user", "user",
         [](const std::string &dir) {
             mkdir(dir.c_str(), 0700);
             if (chown(dir.c_str(), getpwnam("nobody")->pw_uid, 0) != 0)
                 std::abort();
         },
         other_owner},
        {"group writable", "user",
         [](const std::string &dir) {
             mkdir(dir.c_str(), 0700);
             chmod(dir.c_str(), 0770);
         },
         "it is open to group or others (mode 0770)"},
        {"readable by others", "user",
         [](const std::string &dir) {
             mkdir(dir.c_str(), 0700);
             chmod(dir.c_str(), 0755);
         },
         "it is open to group or others (mode 0755)"},
        {"a file", "user", [](const std::string &dir) { write_file(dir, "x"); },
         "it is not a directory"},
        {"cache directory readable by others", "cache",
         [](const std::string &dir) {
             // The per-user parent is made private first, so that only the cache directory itself
             // is at fault.
             mkdir(path_dirname_of(dir).c_str(), 0700);
             mkdir(dir.c_str(), 0700);
             chmod(dir.c_str(), 0755);
         },
         "it is open to group or others (mode 0755)"},
    };
    for (const Case &c : cases) {
        TempDir base;
        const std::string user_dir = base / ("koz-" + user());
        const std::string cache_dir = user_dir + "/cache-" + sha1sum_of(self_exe());
        // Each case damages either the per-user directory or the cache directory below it, and the
        // warning must name that one.
        const std::string refused = std::string(c.refused) == "user" ? user_dir : cache_dir;
        c.prepare(refused);
        ChildResult child = make_in_child({"TMPDIR=" + base.path()});
        ASSERT_TRUE(child.ok) << c.what << ": " << child.err;
        auto seen = lines(child.result);
        const std::string dir = seen["result"];
        const std::string fresh_prefix = base / ("koz-" + user() + ".");
        EXPECT_EQ(dir.compare(0, fresh_prefix.size(), fresh_prefix), 0) << c.what << ": " << dir;
        // The fresh path must end in /temp- followed by the pid; for pid 4242 that is its last 10
        // characters, 6 plus 4.
        EXPECT_EQ(dir.substr(dir.size() - seen["pid"].size() - 6), "/temp-" + seen["pid"])
            << c.what;
        EXPECT_EQ(seen["KOZ_TEMP"], dir) << c.what;
        EXPECT_EQ(seen["KOZ_CLEAN"], "1") << c.what;
        EXPECT_EQ(mode_of(dir), 0700u) << c.what;
        // The fresh directory's parent, the one named koz-<user>. plus more characters, must be
        // private too.
        EXPECT_EQ(mode_of(path_dirname_of(dir)), 0700u) << c.what;
        // Standard error must hold exactly one warning line, giving the refused path, the reason
        // and the directory used instead.
        EXPECT_EQ(child.err, "prog: warning: not using directory '" + refused + "' (" +
                                 c.problem + "); working in '" + dir + "'\n")
            << c.what;
    }
}

TEST(PrivateDir, ExistingPrivateUserDirectoryIsAccepted)
{
    TempDir base;
    const std::string user_dir = base / ("koz-" + user());
    // A per-user directory that already exists with mode 0700 is used with nothing written to
    // standard error.
    mkdir(user_dir.c_str(), 0700);
    ChildResult child = make_in_child({"TMPDIR=" + base.path(), "KOZ_CLEAN=1"});
    ASSERT_TRUE(child.ok) << child.err;
    auto seen = lines(child.result);
    EXPECT_EQ(seen["result"], user_dir + "/temp-" + seen["pid"]) << child.err;
    EXPECT_EQ(child.err, "");
}

TEST(PrivateDir, CreateReportsMissingParent)
{
    TempDir base;
    const std::string dir = base / "missing/private";
    ChildResult child = in_child([&] {
        // Creation does not make parents: a missing parent makes create_private_dir return -1 and
        // print the system error after the program name.
        return std::to_string(create_private_dir("prog", dir.c_str()));
    });
    ASSERT_TRUE(child.ok);
    EXPECT_EQ(child.result, "-1");
    EXPECT_EQ(child.err, "prog: error creating directory '" + dir +
                             "': No such file or directory\n");
}

TEST(PrivateDir, CreateMakesPrivateDirectory)
{
    TempDir base;
    const std::string dir = base / "private";
    ChildResult child = in_child([&] {
        // With umask 0, a resulting mode of 0700 shows what the function itself asks for. The
        // second call shows that an already existing directory also gives 0.
        umask(0);
        return std::to_string(create_private_dir("prog", dir.c_str())) +
               std::to_string(create_private_dir("prog", dir.c_str()));
    });
    ASSERT_TRUE(child.ok);
    EXPECT_EQ(child.result, "00") << child.err;
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(PrivateDir, UserNameCleaning)
{
    // In these cases each byte other than a letter or a digit becomes one underscore, in place, so
    // the two bytes of é in UTF-8 give two underscores.
    const std::pair<const char *, const char *> cases[] = {
        {"plain09", "plain09"},
        {"with blank", "with_blank"},
        {"hy-phen", "hy_phen"},
        {"caf\xc3\xa9", "caf__"},
        {"a.b@c", "a_b_c"},
    };
    for (const auto &[given, cleaned] : cases) {
        std::string name = given;
        clean_user_name(name.data());
        EXPECT_EQ(name, cleaned) << given;
    }
}
