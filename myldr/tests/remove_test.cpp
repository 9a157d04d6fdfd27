/*
 * Tests remove_private_dir and remove_tree on trees built under a TempDir. remove_private_dir runs
 * in a child process through in_child, where KOZ_CLEAN is set or unset for that call alone;
 * afterwards the tests check which paths still exist. Removal happens only with KOZ_CLEAN set to
 * something other than empty or "0", and only for a directory inside a parent named like
 * koz-someone. Links are removed rather than followed. The user directory is removed once it is
 * empty, and other entries in it are kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "env.h"
#include "remove.h"
#include "test_support.h"

namespace {

// A user directory holding a private directory with nested contents.
struct Layout {
    // The tree is three levels deep so removal must recurse. user_dir_name decides whether the
    // parent counts as a user directory.
    explicit Layout(const TempDir &root, const std::string &user_dir_name = "koz-someone")
        : user_dir(root / user_dir_name), dir(user_dir + "/temp-42")
    {
        mkdir(user_dir.c_str(), 0700);
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/a").c_str(), 0700);
        mkdir((dir + "/a/b").c_str(), 0700);
        write_file(dir + "/top", "x");
        write_file(dir + "/a/mid", "x");
        write_file(dir + "/a/b/deep", "x");
    }
    std::string user_dir, dir;
};

ChildResult remove_with_clean(const char *clean, const std::string &dir)
{
    // The environment changes stay in the child, so one case cannot affect the next.
    return in_child([&] {
        // Unset first, so a KOZ_CLEAN inherited from the test run cannot decide the case.
        env_unset("KOZ_CLEAN");
        if (clean)
            env_set("KOZ_CLEAN", clean);
        remove_private_dir(dir.c_str());
        return std::string();
    });
}

} // namespace

TEST(Removal, NothingWithoutCleanFlag)
{
    // Unset, empty and "0" all leave the tree in place.
    for (const char *clean : {static_cast<const char *>(nullptr), "", "0"}) {
        TempDir root;
        Layout layout(root);
        ASSERT_TRUE(remove_with_clean(clean, layout.dir).ok);
        EXPECT_TRUE(exists(layout.dir + "/a/b/deep")) << (clean ? clean : "unset");
    }
}

TEST(Removal, NothingOutsideAUserDirectory)
{
    TempDir root;
    Layout layout(root, "not-koz");
    ASSERT_TRUE(remove_with_clean("1", layout.dir).ok);
    EXPECT_TRUE(exists(layout.dir + "/a/b/deep"));
}

TEST(Removal, RemovesPrivateAndEmptiedUserDirectory)
{
    TempDir root;
    Layout layout(root);
    ASSERT_TRUE(remove_with_clean("1", layout.dir).ok);
    EXPECT_FALSE(exists(layout.dir));
    EXPECT_FALSE(exists(layout.user_dir));
    // Removal stops at the user directory; its parent stays.
    EXPECT_TRUE(exists(root.path()));
}

// The per-user directory holds what the user's other programs keep: their
// cache directories, their identity records and the shared copies.
TEST(Removal, OtherProgramsFilesStay)
{
    TempDir root;
    Layout layout(root);
    const std::string other = layout.user_dir + "/cache-other";
    mkdir(other.c_str(), 0700);
    write_file(other + "/kept", "x");
    // Other entries beside the private directory keep the user directory from being emptied, so it
    // stays.
    write_file(layout.user_dir + "/id-2049-1234", "identity");
    mkdir((layout.user_dir + "/shared").c_str(), 0700);
    ASSERT_TRUE(remove_with_clean("1", layout.dir).ok);
    EXPECT_FALSE(exists(layout.dir));
    EXPECT_TRUE(exists(other + "/kept"));
    EXPECT_TRUE(exists(layout.user_dir + "/id-2049-1234"));
    EXPECT_TRUE(exists(layout.user_dir + "/shared"));
}

TEST(Removal, LinksAreRemovedNotFollowed)
{
    TempDir root;
    Layout layout(root);
    const std::string outside = root / "outside";
    mkdir(outside.c_str(), 0700);
    write_file(outside + "/precious", "x");
    // One link to a directory outside the tree and one link to a file outside it: both links go,
    // and their targets remain.
    ASSERT_EQ(symlink(outside.c_str(), (layout.dir + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (layout.dir + "/a/filelink").c_str()), 0);
    ASSERT_TRUE(remove_with_clean("1", layout.dir).ok);
    EXPECT_FALSE(exists(layout.dir));
    EXPECT_FALSE(exists(layout.user_dir));
    EXPECT_TRUE(exists(outside + "/precious"));
}

TEST(Removal, PrivateDirectoryThatIsALinkIsLeftAlone)
{
    TempDir root;
    Layout layout(root);
    const std::string target = root / "target";
    mkdir(target.c_str(), 0700);
    write_file(target + "/precious", "x");
    const std::string linked = layout.user_dir + "/temp-43";
    ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
    // The private directory path is itself a link; the directory it points to and its contents
    // must survive.
    ASSERT_TRUE(remove_with_clean("1", linked).ok);
    EXPECT_TRUE(exists(target + "/precious"));
}

TEST(Removal, HiddenComponentsInThePath)
{
    TempDir root;
    const std::string hidden = root / ".profile";
    mkdir(hidden.c_str(), 0700);
    write_file(hidden + "/.keep", "x");
    const std::string user_dir = hidden + "/koz-u", dir = user_dir + "/temp-1";
    mkdir(user_dir.c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    write_file(dir + "/.dotfile", "x");
    mkdir((dir + "/.dotdir").c_str(), 0700);
    // Dot-named entries inside are removed. A dot-named ancestor above the user directory neither
    // stops removal nor loses its own contents.
    ASSERT_TRUE(remove_with_clean("1", dir).ok);
    EXPECT_FALSE(exists(user_dir));
    EXPECT_TRUE(exists(hidden + "/.keep"));
}

TEST(Removal, MissingDirectoryIsNoError)
{
    TempDir root;
    // Nothing exists at this path: the child must exit with 0 and write nothing to stderr.
    ChildResult child = remove_with_clean("1", root / "koz-u/temp-1");
    EXPECT_TRUE(child.ok);
    EXPECT_EQ(child.err, "");
}

TEST(Removal, TreeWithoutRecursionKeepsSubdirectories)
{
    TempDir root;
    Layout layout(root);
    // Called directly, with no KOZ_CLEAN check. With false only the files directly in dir go; with
    // true the subdirectories and dir itself go too.
    remove_tree(layout.dir.c_str(), false);
    EXPECT_FALSE(exists(layout.dir + "/top"));
    EXPECT_TRUE(exists(layout.dir + "/a/b/deep"));
    remove_tree(layout.dir.c_str(), true);
    EXPECT_FALSE(exists(layout.dir));
}
