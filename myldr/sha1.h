// SHA-1 message digest (FIPS 180-1) with an incremental interface.
#ifndef KOZ_SHA1_H
#define KOZ_SHA1_H

#include <cstddef>
#include <cstdint>

struct sha1_context {
    uint32_t digest[5];  // chaining value H0..H4
    uint32_t count_lo;   // message length in bits, low half
    uint32_t count_hi;   // message length in bits, high half
    unsigned char data[64];
    int32_t fill;        // bytes held in data, 0..63 between calls
};

constexpr int sha1_digest_size = 20;

void sha1_init(sha1_context *context);
void sha1_update(sha1_context *context, const void *bytes, size_t length);
// Pads, finishes and writes the 20-byte digest; the context is spent.
void sha1_final(unsigned char digest[sha1_digest_size], sha1_context *context);
// The same, as 40 lower-case hexadecimal digits and a terminating zero.
constexpr int sha1_hex_size = 2 * sha1_digest_size + 1;
void sha1_final_hex(char hex[sha1_hex_size], sha1_context *context);

// The block transform uses the processor's SHA instructions where it has
// them and portable code elsewhere; both give the same digests.  Tests and
// benchmarks can force the portable one.
bool sha1_hardware_available();
void sha1_force_portable(bool portable);

#endif
