/*
 * Tests the SHA-1 functions against published digests, against one-call hashing when the message
 * is fed in pieces, and against the system's sha1sum. Through the Sha1 fixture, each TEST_P runs
 * twice: once with the portable block transform forced, once with the hardware transform. The
 * hardware run is skipped where the processor lacks SHA instructions. TearDown clears the forcing
 * so tests that follow start unforced.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sha1.h"
#include "test_support.h"

namespace {

// Two lower-case hex digits per digest byte; pair holds two digits and the null.
std::string hex(const unsigned char digest[sha1_digest_size])
{
    std::string text;
    char pair[3];
    for (int i = 0; i < sha1_digest_size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

std::string digest_in_pieces(const std::string &message, const std::vector<size_t> &cuts)
{
    sha1_context context;
    sha1_init(&context);
    size_t at = 0;
    size_t next_cut = 0;
    while (at < message.size()) {
        // Cuts repeat in a cycle, and each piece is clipped to what remains. With cuts {1000} and
        // 2500 bytes, the pieces are 1000, 1000 and 500. No cuts means the whole message in one
        // call; an empty message makes no update call at all.
        size_t piece = cuts.empty() ? message.size() : cuts[next_cut++ % cuts.size()];
        if (piece > message.size() - at)
            piece = message.size() - at;
        sha1_update(&context, message.data() + at, piece);
        at += piece;
    }
    char text[sha1_hex_size];
    sha1_final_hex(text, &context);
    return text;
}

std::string digest(const std::string &message)
{
    return digest_in_pieces(message, {});
}

std::string random_bytes(size_t size, unsigned seed)
{
    // Seeded, so a given seed yields the same bytes on every run.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Every case runs with both block transforms; the hardware one only where
// the processor has the SHA instructions.
class Sha1 : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // A parameter of false selects the hardware transform, so only that run can be skipped.
        if (!GetParam() && !sha1_hardware_available())
            GTEST_SKIP() << "no SHA instructions on this processor";
        sha1_force_portable(GetParam());
    }
    void TearDown() override { sha1_force_portable(false); }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Transforms, Sha1, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Portable" : "Hardware";
                         });

TEST_P(Sha1, StandardDigests)
{
    struct Case {
        std::string message;
        const char *expected;
    };
    const Case cases[] = {
        // FIPS 180-1, appendices A to C
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        // Padding boundaries: the length fits the first block up to 55 bytes.
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(digest(c.message), c.expected) << "message of " << c.message.size() << " bytes";
}

TEST_P(Sha1, AnyChunkingEqualsOneCall)
{
    // 100003 bytes is not a multiple of 64, so a partial block remains at the end.
    const std::string message = random_bytes(100003, 1);
    const std::string whole = digest(message);
    // Pieces of 55, 63, 64 and 65 bytes fall just inside, at and just past the 64-byte block. The
    // mixed list makes pieces end at shifting offsets within blocks.
    const std::vector<std::vector<size_t>> cuttings = {
        {1}, {7}, {55}, {63}, {64}, {65}, {1000}, {4096}, {1, 62, 1, 64, 200, 3},
    };
    for (const auto &cuts : cuttings)
        EXPECT_EQ(digest_in_pieces(message, cuts), whole) << "first piece " << cuts[0];
}

TEST_P(Sha1, ZeroLengthUpdatesChangeNothing)
{
    sha1_context context;
    sha1_init(&context);
    // Empty updates at the start and at the end, with "ab" then "c" joined inside one block, must
    // give the digest of "abc".
    sha1_update(&context, "", 0);
    sha1_update(&context, "ab", 2);
    sha1_update(&context, "c", 1);
    sha1_update(&context, "", 0);
    unsigned char result[sha1_digest_size];
    sha1_final(result, &context);
    EXPECT_EQ(hex(result), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_P(Sha1, LargeFileEqualsSha1sum)
{
    TempDir dir;
    const std::string path = dir / "large";
    // 5 MiB plus 17 bytes, so the last 1000-byte piece is partial too: 897 bytes.
    const std::string content = random_bytes(5 * 1024 * 1024 + 17, 2);
    write_file(path, content);
    // Fed the way the private directory's digest reads a program file.
    EXPECT_EQ(digest_in_pieces(content, {1000}), sha1sum_of(path));
}
