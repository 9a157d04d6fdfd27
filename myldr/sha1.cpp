// SHA-1.  Every start of a packed executable digests the whole file to name
// its cache directory, so the block transform is written for speed: the
// eighty rounds are straight-line code, and whole blocks are taken straight
// from the caller's buffer.
#include "sha1.h"

#include <cstring>

namespace {

inline uint32_t rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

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
#define INPUT(i) (w[i] = load_be32(block + 4 * (i)))

#define F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define F2(b, c, d) ((b) ^ (c) ^ (d))
#define F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

#define K1 0x5a827999u
#define K2 0x6ed9eba1u
#define K3 0x8f1bbcdcu
#define K4 0xca62c1d6u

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

void compress(uint32_t h[5], const unsigned char *block, size_t blocks)
{
    for (; blocks; --blocks, block += 64) {
        uint32_t w[16];
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        ROUNDS5(F1, K1, INPUT, 0);
        ROUNDS5(F1, K1, INPUT, 5);
        ROUNDS5(F1, K1, INPUT, 10);
        ROUND(F1, K1, INPUT(15), a, b, c, d, e);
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
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

} // namespace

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

void sha1_update(sha1_context *context, const void *bytes, size_t length)
{
    const unsigned char *in = static_cast<const unsigned char *>(bytes);

    uint32_t low_bits = static_cast<uint32_t>(length << 3);
    uint32_t old_lo = context->count_lo;
    context->count_lo += low_bits;
    if (context->count_lo < old_lo)
        ++context->count_hi;
    context->count_hi += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 29);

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
    if (length >= 64) {
        compress(context->digest, in, length / 64);
        in += length & ~static_cast<size_t>(63);
        length &= 63;
    }
    std::memcpy(context->data, in, length);
    context->fill = static_cast<int32_t>(length);
}

void sha1_final(unsigned char digest[sha1_digest_size], sha1_context *context)
{
    unsigned p = (context->count_lo >> 3) & 63;
    context->data[p] = 0x80;
    if (p >= 56) {
        std::memset(context->data + p + 1, 0, 63 - p);
        compress(context->digest, context->data, 1);
        std::memset(context->data, 0, 56);
    } else {
        std::memset(context->data + p + 1, 0, 55 - p);
    }
    store_be32(context->data + 56, context->count_hi);
    store_be32(context->data + 60, context->count_lo);
    compress(context->digest, context->data, 1);
    for (int i = 0; i < 5; ++i)
        store_be32(digest + 4 * i, context->digest[i]);
}
