/*
 * Checks how the C library version is found in byte buffers, in files and on the running machine,
 * and how a user name is looked up by number in a password file. A version comes back as one
 * integer, major times 1000 plus minor, so 2.31 gives 2031, and 0 means none was found. Each case
 * table is walked in a loop, and the streamed text names the failing case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libcversion.h"
#include "mktmpdir.h"
#include "test_support.h"

namespace {

// The length comes from size(), not from a terminator, so samples that hold NUL characters are
// passed whole.
int version_of(const std::string &bytes)
{
    return libc_version_in(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

// The banner names the release; the interface versions only the last
// release that added one (glibc 2.31 adds none: its newest is GLIBC_2.30).
TEST(LibcVersion, FromTheBannerOrTheInterfaceVersions)
{
    // A one-character string holding NUL, used to separate the strings inside each sample.
    const std::string nul(1, '\0');
    struct Case {
        const char *what;
        std::string bytes;
        int version;
    } cases[] = {
        {"the banner wins", "GLIBC_2.2.5" + nul + "GLIBC_2.30" + nul +
                                "GNU C Library (Debian GLIBC 2.31-13) stable release version 2.31." + nul,
         2031},
        {"a development release", "GNU C Library development release version 2.42.9000" + nul, 2042},
        {"no banner: the highest interface version", "x" + nul + "GLIBC_2.2.5" + nul + "GLIBC_2.17" + nul +
                                                         "GLIBC_2.9" + nul,
         2017},
        {"names that go on are no versions", "GLIBC_2.99x" + nul + "GLIBC_2.4" + nul + "GLIBC_2." + nul, 2004},
        {"a name cut off at the end of the file", "GLIBC_2.3" + nul + "GLIBC_2.40", 2003},
        {"nothing of a C library", "musl libc (x86_64)" + nul, 0},
        {"empty", "", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(version_of(c.bytes), c.version) << c.what;
}

TEST(LibcVersion, OfFiles)
{
    TempDir dir;
    // Only the banner text is written, so the version must come from it: 2.28 gives 2028.
    write_file(dir / "libc.so.6", std::string("stable release version 2.28.") + '\0');
    EXPECT_EQ(libc_version_of_file((dir / "libc.so.6").c_str()), 2028);
    EXPECT_EQ(libc_version_of_file((dir / "missing").c_str()), 0);
    // A directory path must give 0, like a missing or an empty file.
    EXPECT_EQ(libc_version_of_file(dir.path().c_str()), 0) << "a folder";
    write_file(dir / "empty", "");
    EXPECT_EQ(libc_version_of_file((dir / "empty").c_str()), 0);
    // This machine's own, as its headers say.
    EXPECT_EQ(machine_libc_version(), __GLIBC__ * 1000 + __GLIBC_MINOR__);
}

// The launcher's user name comes from the password file itself.
TEST(PasswdName, FirstEntryOfTheNumber)
{
    TempDir dir;
    write_file(dir / "passwd",
               "root:x:0:0:root:/root:/bin/bash\n"
               "+nisuser:x:1000:1000::/:/bin/sh\n"
               "-other::1000:1000::/:/bin/sh\n"
               "broken line without fields\n"
               ":x:1000:1000:no name:/:/bin/sh\n"
               "nonum:x::1000::/:/bin/sh\n"
               "words:x:10x0:1000::/:/bin/sh\n"
               "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
               "alias:x:1000:1000:the same number:/:/bin/sh\n"
               "last:x:4242:4242::/:/bin/sh");
    struct Case {
        unsigned uid;
        const char *name;
    } cases[] = {{0, "root"}, {1000, "alice"}, {4242, "last"}, {7, nullptr}};
    for (const Case &c : cases) {
        // The caller frees the returned string, and null means no usable entry has that number.
        // For 1000 the expected result shows that entries starting with + or -, lines without
        // fields, an empty name and a malformed number are all passed over, and that alias, also
        // 1000, loses to alice because alice comes first.
        char *name = passwd_name((dir / "passwd").c_str(), c.uid);
        EXPECT_EQ(name ? std::string(name) : "(none)", c.name ? c.name : "(none)") << "uid " << c.uid;
        free(name);
    }
    EXPECT_EQ(passwd_name((dir / "missing").c_str(), 0), nullptr);
}

} // namespace
