/*
 * Tests the search for the running program's path and two path helpers. find_program must prefer
 * the running image over the list, while find_program_on_path walks a colon-separated list in
 * order and returns either a found path or its own name argument; either way the answer must land
 * in KOZ_PROGNAME. Each search runs in a child process because it changes the environment and the
 * working directory. path_basename points into its argument, while path_dirname returns one shared
 * buffer, holds at most 1023 characters and gives null beyond that.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "env.h"
#include "progpath.h"
#include "test_support.h"

namespace {

std::string self_exe()
{
    // Reads the running executable's path, which is empty if the link cannot be read.
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

// Runs the path search in a child (it changes KOZ_PROGNAME and may change
// directory) and reports its result, "<name>" standing for the name
// argument itself.
ChildResult search(const std::string &cwd, const char *temp, const std::string &name,
                   const std::string &list)
{
    return in_child([&] {
        if (chdir(cwd.c_str()) != 0)
            return std::string("chdir failed");
        // KOZ_TEMP is cleared first, so that only the case's own value, when one is given, takes
        // effect.
        env_unset("KOZ_TEMP");
        if (temp)
            env_set("KOZ_TEMP", temp);
        char *name_copy = strdup(name.c_str());
        char *result = find_program_on_path(name_copy, strdup(list.c_str()));
        // The result is compared by pointer: a result equal to name_copy means the name itself
        // came back, reported as <name>.
        return line("result", result == name_copy ? "<name>" : result) +
               line("progname", env_get("KOZ_PROGNAME"));
    });
}

} // namespace

TEST(FindProgram, RunningImageWins)
{
    ChildResult child = in_child([] {
        char name[] = "no-such-program";
        char list[] = "/usr/bin:/bin";
        // The name exists nowhere on the list, so a result equal to the running executable shows
        // that the image wins.
        char *result = find_program(name, list);
        return line("result", result) + line("progname", env_get("KOZ_PROGNAME"));
    });
    ASSERT_TRUE(child.ok) << child.err;
    auto seen = lines(child.result);
    EXPECT_EQ(seen["result"], self_exe());
    EXPECT_EQ(seen["progname"], self_exe());
}

TEST(FindProgram, SearchAlongList)
{
    TempDir root;
    const std::string a = root / "a", b = root / "b", cwd = root / "cwd", dirs = root / "dirs";
    for (const std::string &d : {a, b, cwd, dirs})
        mkdir(d.c_str(), 0755);
    write_file(b + "/prog", "#!/bin/sh\n", 0755);
    write_file(cwd + "/here", "#!/bin/sh\n", 0755);
    write_file(b + "/here", "#!/bin/sh\n", 0755);
    write_file(a + "/plain", "data\n", 0644);
    write_file(b + "/plain", "#!/bin/sh\n", 0755);
    mkdir((a + "/prog").c_str(), 0755);  // a directory of the program's name
    // This element is 1031 characters long, which the expected result shows is too long: the
    // search stops there and never reaches b.
    const std::string long_dir = "/" + std::string(1030, 'x');

    struct Case {
        const char *what;
        const char *temp;
        std::string name, list, result;
    };
    // In a::b the empty element stands for the current directory and is tried between a and b,
    // giving ./here; placed after b, it comes too late. An element is compared with KOZ_TEMP
    // before its trailing slashes are trimmed, so b/ is still searched.
    const std::vector<Case> cases = {
        {"directory passed over, later file taken", nullptr, "prog", a + ":" + b, b + "/prog"},
        {"empty element is the current directory, in order", nullptr, "here", a + "::" + b,
         "./here"},
        {"current directory after b", nullptr, "here", a + ":" + b + "::", b + "/here"},
        {"file without execute permission passed over", nullptr, "plain", a + ":" + b,
         b + "/plain"},
        {"trailing separators trimmed", nullptr, "prog", b + "///", b + "/prog"},
        {"element equal to KOZ_TEMP skipped", b.c_str(), "prog", b, "<name>"},
        {"KOZ_TEMP compared before trimming", b.c_str(), "prog", b + "/", b + "/prog"},
        {"overlong element ends the search", nullptr, "prog", long_dir + ":" + b, "<name>"},
        {"name with a separator is taken as it is", nullptr, "sub/prog", b, "<name>"},
        {"nothing found", nullptr, "missing", a + ":" + b, "<name>"},
        {"an empty list text is one empty element", nullptr, "here", "", "./here"},
    };
    for (const Case &c : cases) {
        ChildResult child = search(cwd, c.temp, c.name, c.list);
        ASSERT_TRUE(child.ok) << c.what << ": " << child.err;
        auto seen = lines(child.result);
        EXPECT_EQ(seen["result"], c.result) << c.what;
        // When nothing is found, KOZ_PROGNAME must hold the name itself.
        std::string published = c.result == "<name>" ? c.name : c.result;
        EXPECT_EQ(seen["progname"], published) << c.what;
    }
}

TEST(PathHelpers, Basename)
{
    // The basename is whatever follows the last slash, which is empty when the path ends in one.
    const std::pair<const char *, const char *> cases[] = {
        {"/dir/prog", "prog"}, {"prog", "prog"}, {"/dir/", ""}, {"", ""}, {"/", ""},
        {"a//b", "b"},
    };
    for (const auto &[path, base] : cases)
        EXPECT_STREQ(path_basename(path), base) << path;
    char path[] = "/x/y";
    // The result points into the given buffer: for /x/y it is the address of y.
    EXPECT_EQ(path_basename(path), path + 3);
}

TEST(PathHelpers, Dirname)
{
    // Trailing slashes are ignored, and a path without a slash gives ".". A leading // is kept
    // only when another component follows, so //server/share gives //server while //a gives /.
    const std::pair<const char *, const char *> cases[] = {
        {"/a/b", "/a"}, {"/a//b//", "/a"}, {"/foo", "/"},  {"foo", "."},
        {"/", "/"},     {"", "."},         {"a/b", "a"},   {"//server/share", "//server"},
        {"//a", "/"},   {"foo/", "."},     {"/foo/", "/"},
    };
    for (const auto &[path, dir] : cases) {
        const char *result = path_dirname(path);
        ASSERT_NE(result, nullptr) << path;
        EXPECT_STREQ(result, dir) << path;
    }
    EXPECT_STREQ(path_dirname(nullptr), ".");
}

TEST(PathHelpers, DirnameLengthLimit)
{
    // A directory part of 1023 characters fits; one of 1024 makes path_dirname return null.
    const std::string fits = std::string(1023, 'd');
    const char *result = path_dirname((fits + "/leaf").c_str());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::string(result), fits);
    const std::string too_long = std::string(1024, 'd');
    EXPECT_EQ(path_dirname((too_long + "/leaf").c_str()), nullptr);
}

TEST(PathHelpers, DirnameSharesItsBuffer)
{
    // Both calls return the same buffer, so the first result must be copied before the second call
    // overwrites it.
    const char *first = path_dirname("/long/directory/name/leaf");
    std::string first_copy = first;
    const char *second = path_dirname("/ab/leaf");
    EXPECT_EQ(first_copy, "/long/directory/name");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "/ab");
}
