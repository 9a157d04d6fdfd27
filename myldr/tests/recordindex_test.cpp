/*
 * Tests the record index. record_index_text makes the index from a payload that payload_open found
 * by walking the file. payload_open_indexed must rebuild the same payload from that text, but only
 * for the same file, the walk's heads CRC and the unchanged text. Each test writes a program into
 * a TempDir: a loader prefix, the sample records and the default stub archive. It walks the
 * program once, and at the end unmaps every payload that was mapped.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "payload.h"
#include "recordindex.h"
#include "program_file.h"
#include "test_support.h"

namespace {

// Records of several shapes: a module, a 5000-byte library, a three-byte one and an empty one.
// Each name carries the CRC prefix of its content, which the index needs.
const std::vector<std::pair<std::string, std::string>> sample = {
    {record_name("Foo/Bar.pm", "package Foo::Bar; 1;\n"), "package Foo::Bar; 1;\n"},
    {record_name("auto/Foo/Bar/Bar.so", std::string(5000, 'x')), std::string(5000, 'x')},
    {record_name("shlib/libfoo.so.1", "ELF"), "ELF"},
    {record_name("empty.pm", ""), ""},
};

// The walked payload of `path` and its index.
std::pair<program_payload, std::string> walked(const std::string &path)
{
    opened_file file(path);
    program_payload payload;
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value; on failure the test goes on with the payload as it was left.
    EXPECT_TRUE(payload_open(file.fd, false, &payload)) << path;
    // The returned payload still holds its mapping, so the caller must munmap walk.map.
    return {payload, record_index_text(payload)};
}

TEST(RecordIndex, GivesTheRecordsTheWalkFinds)
{
    TempDir dir;
    write_file(dir / "prog", program_file(std::string(3000, 'L'), sample));
    auto [walk, index] = walked(dir / "prog");
    ASSERT_FALSE(index.empty());

    opened_file file(dir / "prog");
    program_payload p;
    // Opened from the index text alone, with the heads CRC the walk recorded. Every position and
    // record field must equal the walk's.
    ASSERT_TRUE(payload_open_indexed(file.fd, index, walk.heads_crc, &p));
    EXPECT_EQ(p.size, walk.size);
    EXPECT_EQ(p.data_pos, walk.data_pos);
    EXPECT_EQ(p.archive_pos, walk.archive_pos);
    EXPECT_TRUE(p.has_archive);
    ASSERT_EQ(p.records.size(), walk.records.size());
    for (size_t i = 0; i < p.records.size(); ++i) {
        const payload_record &a = p.records[i], &b = walk.records[i];
        EXPECT_EQ(a.path, b.path);
        EXPECT_EQ(a.last, b.last);
        EXPECT_EQ(a.ext, b.ext);
        EXPECT_EQ(a.kind, b.kind) << a.path;
        EXPECT_EQ(a.crc, b.crc);
        EXPECT_EQ(a.length, b.length);
        // Content must point into the new mapping at exactly the sample's bytes.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.content), a.length), sample[i].second) << a.path;
    }
    munmap(const_cast<unsigned char *>(p.map), p.size);
    munmap(const_cast<unsigned char *>(walk.map), walk.size);
}

// An index is no index for another file, nor when it is not whole.
TEST(RecordIndex, IsRefusedForAnotherFileOrWhenDamaged)
{
    TempDir dir;
    write_file(dir / "prog", program_file(std::string(3000, 'L'), sample));
    auto [walk, index] = walked(dir / "prog");
    munmap(const_cast<unsigned char *>(walk.map), walk.size);
    ASSERT_FALSE(index.empty());

    // Same size, but the payload begins elsewhere: the records moved.
    std::vector<std::pair<std::string, std::string>> shorter = sample;
    // The 5000-byte record loses one byte and the loader gains one. The file size therefore stays
    // equal to prog's, while every record moves by one byte.
    shorter[1].second.pop_back();
    // The name is recomputed so its CRC prefix stays true; it keeps its width, eight hex digits.
    shorter[1].first = record_name("auto/Foo/Bar/Bar.so", shorter[1].second);
    write_file(dir / "other-start", program_file(std::string(3001, 'L'), shorter));
    // Same records with one more loader byte, so the file is one byte larger than prog.
    write_file(dir / "longer", program_file(std::string(3001, 'L'), sample));

    std::string flipped = index;
    // Changes the first character of the first occurrence of this path in the text, leaving the
    // text's closing sum as it was.
    flipped[index.find("Foo/Bar.pm")] = 'G';
    // A length changed, with the text's own sum made to fit it.
    std::string wrong_length = index.substr(0, index.size() - 13);
    wrong_length.replace(wrong_length.find("\n21 "), 4, "\n22 ");
    // 13 characters of the end line plus the null.
    char end[14];
    std::snprintf(end, sizeof end, "end %08x\n",
                  payload_crc32(reinterpret_cast<const unsigned char *>(wrong_length.data()), wrong_length.size()));
    wrong_length += end;

    const struct {
        const char *what;
        std::string file;
        std::string text;
        std::uint32_t heads;
    } cases[] = {
        {"the program's own", "prog", index, walk.heads_crc},
        {"heads that the mark does not name", "prog", index, walk.heads_crc ^ 1},
        {"a file of another size", "longer", index, walk.heads_crc},
        {"a payload that begins elsewhere", "other-start", index, walk.heads_crc},
        {"a byte changed", "prog", flipped, walk.heads_crc},
        {"a length changed, resealed", "prog", wrong_length, walk.heads_crc},
        {"cut short", "prog", index.substr(0, index.size() - 20), walk.heads_crc},
        {"empty", "prog", "", walk.heads_crc},
    };
    for (const auto &c : cases) {
        opened_file file(dir / c.file);
        program_payload p;
        bool taken = payload_open_indexed(file.fd, c.text, c.heads, &p);
        // Only the first case may be taken: the untouched index, for prog, with the walk's heads
        // CRC.
        EXPECT_EQ(taken, c.file == "prog" && c.text == index && c.heads == walk.heads_crc) << c.what;
        if (taken)
            munmap(const_cast<unsigned char *>(p.map), p.size);
    }
}

TEST(RecordIndex, IsNotMadeForRecordsWithoutCrc)
{
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> plain = sample;
    plain.push_back({"Plain.pm", "1;\n"});
    // A one-byte loader is enough here; only the record names matter.
    write_file(dir / "prog", program_file("L", plain));
    auto [walk, index] = walked(dir / "prog");
    // One record named without a CRC prefix leaves the whole index empty, rather than producing an
    // index that skips that record.
    EXPECT_TRUE(index.empty());
    munmap(const_cast<unsigned char *>(walk.map), walk.size);
}

} // namespace
