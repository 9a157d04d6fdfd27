// SHA-1.  Every start of a packed executable digests the whole file to name
// its cache directory, so the block transform is written for speed: the
// processor's SHA instructions where it has them, otherwise eighty rounds of
// straight-line code; whole blocks are taken straight from the caller's
// buffer.
#include "sha1.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// Callers pass only 1, 5 or 30: a count of 0 or 32 would shift by the full width of the word.
inline uint32_t rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Reads four bytes at any alignment and reverses them, so on a little-endian machine the bytes 01
// 02 03 04 give 0x01020304, the big-endian word SHA-1 wants.
inline uint32_t load_be32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void store_be32(unsigned char *p, uint32_t v)
{
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// The schedule is kept as a ring of sixteen words, each computed just before
// the round that uses it: all eighty words in an array do not fit in
// registers, and the spilling made the transform 2.5 times slower.
#define SCHEDULE(i)                                                                    \
    (w[(i) & 15] = rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ \
                       w[(i) & 15], 1))
// Rounds 0 to 15 take the block's own words and fill the ring in index order, so SCHEDULE finds
// all sixteen in place from round 16.
#define INPUT(i) (w[i] = load_be32(block + 4 * (i)))

// F1 selects c or d bit by bit according to b, and F3 is the majority of b, c and d; both are
// written to need fewer operations than the textbook forms.
#define F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define F2(b, c, d) ((b) ^ (c) ^ (d))
#define F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

#define K1 0x5a827999u
#define K2 0x6ed9eba1u
#define K3 0x8f1bbcdcu
#define K4 0xca62c1d6u

// The register named `e` here gets the new a; after five calls each name has served in each
// position, which is why ROUNDS5 shifts its argument list by one each time.
#define ROUND(f, k, word, a, b, c, d, e)           \
    do {                                           \
        e += rol(a, 5) + f(b, c, d) + (k) + word;  \
        b = rol(b, 30);                            \
    } while (0)

// Five rounds, the working words rotated by renaming instead of moving.
#define ROUNDS5(f, k, W, i)                           \
    ROUND(f, k, W((i) + 0), a, b, c, d, e);           \
    ROUND(f, k, W((i) + 1), e, a, b, c, d);           \
    ROUND(f, k, W((i) + 2), d, e, a, b, c);           \
    ROUND(f, k, W((i) + 3), c, d, e, a, b);           \
    ROUND(f, k, W((i) + 4), b, c, d, e, a)

// Runs the eighty rounds once for each 64-byte block and adds the result into `h`; with `blocks`
// zero it leaves `h` unchanged.
void compress_portable(uint32_t h[5], const unsigned char *block, size_t blocks)
{
    for (; blocks; --blocks, block += 64) {
        uint32_t w[16];
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        ROUNDS5(F1, K1, INPUT, 0);
        ROUNDS5(F1, K1, INPUT, 5);
        ROUNDS5(F1, K1, INPUT, 10);
        // Rounds 15 to 19 are written one by one because the word source changes from INPUT to
        // SCHEDULE at round 16, inside a group of five.
        ROUND(F1, K1, INPUT(15), a, b, c, d, e);
        // At round 16 the ring holds w[0..15], so SCHEDULE(16) computes rol(w[13] ^ w[8] ^ w[2] ^
        // w[0], 1) and stores it over w[0], which no later round reads.
        ROUND(F1, K1, SCHEDULE(16), e, a, b, c, d);
        ROUND(F1, K1, SCHEDULE(17), d, e, a, b, c);
        ROUND(F1, K1, SCHEDULE(18), c, d, e, a, b);
        ROUND(F1, K1, SCHEDULE(19), b, c, d, e, a);
        ROUNDS5(F2, K2, SCHEDULE, 20);
        ROUNDS5(F2, K2, SCHEDULE, 25);
        ROUNDS5(F2, K2, SCHEDULE, 30);
        ROUNDS5(F2, K2, SCHEDULE, 35);
        ROUNDS5(F3, K3, SCHEDULE, 40);
        ROUNDS5(F3, K3, SCHEDULE, 45);
        ROUNDS5(F3, K3, SCHEDULE, 50);
        ROUNDS5(F3, K3, SCHEDULE, 55);
        ROUNDS5(F2, K4, SCHEDULE, 60);
        ROUNDS5(F2, K4, SCHEDULE, 65);
        ROUNDS5(F2, K4, SCHEDULE, 70);
        ROUNDS5(F2, K4, SCHEDULE, 75);
        // The block's result is added to the chaining value rather than replacing it.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

#if defined(__x86_64__)

// The SHA extensions do four rounds per instruction; with them the digest of
// a packed executable costs a fraction of a millisecond per megabyte.  Each
// group of four rounds takes its message words from one of four registers,
// which the schedule instructions fill four words ahead; the last groups
// compute words that no round uses, which keeps the groups identical.
#define SHA_GROUP(e_cur, e_next, m_cur, m_next, m_after, m_prev, f) \
    e_cur = _mm_sha1nexte_epu32(e_cur, m_cur);                      \
    e_next = abcd;                                                  \
    m_next = _mm_sha1msg2_epu32(m_next, m_cur);                     \
    abcd = _mm_sha1rnds4_epu32(abcd, e_cur, f);                     \
    m_prev = _mm_sha1msg1_epu32(m_prev, m_cur);                     \
    m_after = _mm_xor_si128(m_after, m_cur)

// The target attribute lets these intrinsics compile without raising the build's baseline;
// compress only picks this function after hardware_available has said yes.
__attribute__((target("sha,sse4.1,ssse3")))
void compress_hardware(uint32_t h[5], const unsigned char *block, size_t blocks)
{
    // Reverses all sixteen bytes, which makes each word big-endian and also puts message word 0 in
    // the highest lane, where the round instruction expects it.
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // Shuffle 0x1b reverses the four lanes, so h[0] lands in the top lane as a.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0x1b);
    // e travels in the top lane only; the other lanes are ignored by the instructions that read
    // it.
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);

    for (; blocks; --blocks, block += 64) {
        const __m128i abcd_saved = abcd;
        const __m128i e0_saved = e0;
        const __m128i *in = reinterpret_cast<const __m128i *>(block);
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byte_swap);
        __m128i m1 = _mm_setzero_si128(), m2 = m1, m3 = m1, e1;

        // The first group adds e to the message words directly, because no earlier group exists
        // whose a needs rotating.
        e0 = _mm_add_epi32(e0, m0);
        e1 = abcd;
        // The last argument picks the round function and constant: 0 for rounds 0 to 19, then 1, 2
        // and 3 for each later twenty, five groups each.
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);

        m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap);
        SHA_GROUP(e1, e0, m1, m2, m3, m0, 0);
        m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap);
        SHA_GROUP(e0, e1, m2, m3, m0, m1, 0);
        m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap);
        SHA_GROUP(e1, e0, m3, m0, m1, m2, 0);

        SHA_GROUP(e0, e1, m0, m1, m2, m3, 0);
        SHA_GROUP(e1, e0, m1, m2, m3, m0, 1);
        SHA_GROUP(e0, e1, m2, m3, m0, m1, 1);
        SHA_GROUP(e1, e0, m3, m0, m1, m2, 1);
        SHA_GROUP(e0, e1, m0, m1, m2, m3, 1);
        SHA_GROUP(e1, e0, m1, m2, m3, m0, 1);
        SHA_GROUP(e0, e1, m2, m3, m0, m1, 2);
        SHA_GROUP(e1, e0, m3, m0, m1, m2, 2);
        SHA_GROUP(e0, e1, m0, m1, m2, m3, 2);
        SHA_GROUP(e1, e0, m1, m2, m3, m0, 2);
        SHA_GROUP(e0, e1, m2, m3, m0, m1, 2);
        SHA_GROUP(e1, e0, m3, m0, m1, m2, 3);
        SHA_GROUP(e0, e1, m0, m1, m2, m3, 3);
        SHA_GROUP(e1, e0, m1, m2, m3, m0, 3);
        SHA_GROUP(e0, e1, m2, m3, m0, m1, 3);
        SHA_GROUP(e1, e0, m3, m0, m1, m2, 3);

        // sha1nexte rotates the last group's saved a by 30 and adds the block's starting e, the
        // feed-forward for e.
        e0 = _mm_sha1nexte_epu32(e0, e0_saved);
        abcd = _mm_add_epi32(abcd, abcd_saved);
    }

    // The lanes are reversed back, so h[0] to h[3] are stored in order and e comes from lane 3.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_shuffle_epi32(abcd, 0x1b));
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHA_GROUP

// Leaf 1 ECX bits 9 and 19 report SSSE3 and SSE4.1, and leaf 7 subleaf 0 EBX bit 29 reports the
// SHA extensions; a leaf the processor lacks reads as absent.
bool hardware_available()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    const bool ssse3 = ecx & (1u << 9), sse41 = ecx & (1u << 19);
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    const bool sha = ebx & (1u << 29);
    return ssse3 && sse41 && sha;
}

#else

void compress_hardware(uint32_t h[5], const unsigned char *block, size_t blocks)
{
    compress_portable(h, block, blocks);
}

bool hardware_available()
{
    return false;
}

#endif

using transform = void (*)(uint32_t h[5], const unsigned char *block, size_t blocks);
// Null until the first compress, and again after sha1_force_portable(false), so the next compress
// checks the processor again.
transform chosen = nullptr;

void compress(uint32_t h[5], const unsigned char *block, size_t blocks)
{
    if (!chosen)
        chosen = hardware_available() ? compress_hardware : compress_portable;
    chosen(h, block, blocks);
}

} // namespace

bool sha1_hardware_available()
{
    return hardware_available();
}

void sha1_force_portable(bool portable)
{
    chosen = portable ? compress_portable : nullptr;
}

void sha1_init(sha1_context *context)
{
    context->digest[0] = 0x67452301u;
    context->digest[1] = 0xefcdab89u;
    context->digest[2] = 0x98badcfeu;
    context->digest[3] = 0x10325476u;
    context->digest[4] = 0xc3d2e1f0u;
    context->count_lo = 0;
    context->count_hi = 0;
    context->fill = 0;
}

// The bit count is kept as a 64-bit value in two halves; for example length 0x20000000 gives
// low_bits 0 after truncation and adds 1 to count_hi through the shift by 29, which is 2^32 bits.
void sha1_update(sha1_context *context, const void *bytes, size_t length)
{
    const unsigned char *in = static_cast<const unsigned char *>(bytes);

    uint32_t low_bits = static_cast<uint32_t>(length << 3);
    uint32_t old_lo = context->count_lo;
    context->count_lo += low_bits;
    if (context->count_lo < old_lo)
        ++context->count_hi;
    context->count_hi += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 29);

    // A partial block left by an earlier call is completed first; if the input still does not fill
    // it, nothing is compressed.
    if (context->fill) {
        size_t take = 64 - static_cast<size_t>(context->fill);
        if (take > length)
            take = length;
        std::memcpy(context->data + context->fill, in, take);
        context->fill += static_cast<int32_t>(take);
        in += take;
        length -= take;
        if (context->fill < 64)
            return;
        compress(context->digest, context->data, 1);
        context->fill = 0;
    }
    // Whole blocks are digested straight from the caller's buffer with no copy.
    if (length >= 64) {
        compress(context->digest, in, length / 64);
        in += length & ~static_cast<size_t>(63);
        length &= 63;
    }
    // The remainder, 0 to 63 bytes, waits in `data` for the next call or for sha1_final.
    std::memcpy(context->data, in, length);
    context->fill = static_cast<int32_t>(length);
}

void sha1_final(unsigned char digest[sha1_digest_size], sha1_context *context)
{
    // Counted from the bit length, this equals `fill`: the byte where the 0x80 marker goes.
    unsigned p = (context->count_lo >> 3) & 63;
    context->data[p] = 0x80;
    // The marker plus the eight-byte length need p at most 55; with 56 bytes held, p is 56, so a
    // whole extra block of padding is compressed first.
    if (p >= 56) {
        std::memset(context->data + p + 1, 0, 63 - p);
        compress(context->digest, context->data, 1);
        std::memset(context->data, 0, 56);
    } else {
        std::memset(context->data + p + 1, 0, 55 - p);
    }
    // The length goes in big-endian order, high half then low half, in the last eight bytes.
    store_be32(context->data + 56, context->count_hi);
    store_be32(context->data + 60, context->count_lo);
    compress(context->digest, context->data, 1);
    for (int i = 0; i < 5; ++i)
        store_be32(digest + 4 * i, context->digest[i]);
}

void sha1_final_hex(char hex[sha1_hex_size], sha1_context *context)
{
    static const char digits[] = "0123456789abcdef";
    unsigned char digest[sha1_digest_size];
    sha1_final(digest, context);
    for (int i = 0; i < sha1_digest_size; ++i) {
        // High nibble first, so byte 0xa7 becomes "a7".
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 15];
    }
    hex[2 * sha1_digest_size] = '\0';
}
