/*
 * Checks that two walks over the payload appended to a program file agree: payload_open works over
 * a mapping, and payload_read works through read calls and collects names in a deque. Sample files
 * are built by program_file from a loader body and a list of records. For a sound file every
 * compared field of the two results must match, and any damage must make both walks fail. A second
 * test compares the file search for the packed mark with the text search over the loader bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "payload.h"
#include "program_file.h"
#include "test_support.h"

namespace {

// Records larger than the reader's buffer, and one cut by its end.
std::vector<std::pair<std::string, std::string>> sample()
{
    std::vector<std::pair<std::string, std::string>> records;
    const std::string big(300000, 'b'), odd(131000, 'o');
    records.push_back({record_name("Foo.pm", "package Foo; 1;\n"), "package Foo; 1;\n"});
    records.push_back({record_name("auto/Foo/Foo.so", big), big});
    records.push_back({record_name("Bar.pm", odd), odd});
    records.push_back({record_name("shlib/libbar.so.1", "ELF"), "ELF"});
    return records;
}

// What the read walk finds is what the mapped walk finds, and each finds
// the same damage.
TEST(PayloadRead, AgreesWithTheMappedWalk)
{
    TempDir dir;
    const std::string good = program_file(std::string(5000, 'L'), sample());
    // The third argument to program_file puts junk where the archive should begin.
    std::string damaged = good, cut_name = good, no_archive = program_file("L", sample(), "junk");
    damaged[5000 + 8 + 15 + 4 + 200000] ^= 1;  // inside the big record
    cut_name[5000 + 4] = '\x7f';               // a name that runs past the end
    const struct {
        const char *what;
        std::string bytes;
        bool sound;
    } cases[] = {
        {"sound", good, true},
        {"a record's byte changed", damaged, false},
        {"a name length past the end", cut_name, false},
        {"unknown bytes where the archive begins", no_archive, false},
        {"no trailer", good.substr(0, good.size() - 3), false},
    };
    for (const auto &c : cases) {
        write_file(dir / "prog", c.bytes);
        opened_file file(dir / "prog");
        program_payload mapped, read;
        // A deque keeps its earlier elements in place as it grows.
        std::deque<std::string> names;
        bool by_map = payload_open(file.fd, false, &mapped);
        EXPECT_EQ(by_map, c.sound) << c.what;
        EXPECT_EQ(payload_read(file.fd, &read, &names), c.sound) << c.what;
        // Fields are compared only after the mapped walk succeeds, which among these cases happens
        // for the sound file alone.
        if (!by_map)
            continue;
        EXPECT_EQ(read.heads_crc, mapped.heads_crc);
        EXPECT_EQ(read.data_pos, mapped.data_pos);
        EXPECT_EQ(read.archive_pos, mapped.archive_pos);
        EXPECT_EQ(read.has_archive, mapped.has_archive);
        ASSERT_EQ(read.records.size(), mapped.records.size());
        for (size_t i = 0; i < read.records.size(); ++i) {
            EXPECT_EQ(read.records[i].path, mapped.records[i].path);
            EXPECT_EQ(read.records[i].kind, mapped.records[i].kind);
            EXPECT_EQ(read.records[i].crc, mapped.records[i].crc);
            EXPECT_EQ(read.records[i].length, mapped.records[i].length);
        }
        // The mapping made by payload_open is left to the caller, which unmaps it with the
        // recorded size.
        munmap(const_cast<unsigned char *>(mapped.map), mapped.size);
    }
}

// The mark is found where it lies, even across the reader's pieces, and
// only within the loader.
TEST(PayloadRead, FindsTheMarkAsTheTextSearchDoes)
{
    TempDir dir;
    // The hex digits after the colon must come back as the heads CRC 0x0123abcd.
    const std::string field = std::string("__ENV_KOZ") + "_PACKED__" + "KOZ_PACKED=all:0123abcd";
    // The positions are the very start, well inside the first 128 KiB, 10 bytes before 128 KiB so
    // that the mark straddles that boundary, and 5 bytes past twice 128 KiB.
    for (size_t at : {size_t{0}, size_t{1000}, size_t{(128 << 10) - 10}, size_t{(128 << 10) * 2 + 5}}) {
        std::string loader(300000, 'x');
        loader.replace(at, field.size(), field);
        // A blank right after the field ends the hex digits there.
        loader[at + field.size()] = ' ';
        write_file(dir / "prog", program_file(loader, sample()));
        opened_file file(dir / "prog");
        packed_mark by_text = find_packed_mark(loader);
        packed_mark by_file = find_packed_mark_in_file(file.fd, loader.size());
        EXPECT_TRUE(by_file.present) << at;
        EXPECT_EQ(by_file.at, at);
        EXPECT_EQ(by_file.at, by_text.at);
        EXPECT_EQ(by_file.heads_crc, 0x0123abcdu);
        // Given a loader length one byte short of the mark's end, the file search must not find
        // it: the mark counts only when it lies whole within the loader.
        EXPECT_FALSE(find_packed_mark_in_file(file.fd, at + field.size() - 1).present) << at;
    }
}

} // namespace
