// cpp/core/md5.cpp: MD5 (RFC 1321), for user ids, system ids and digest texts.
#include "veltra/md5.hpp"

#include <cstring>

namespace veltra {

namespace {

// Per-round shift amounts and the constants floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
// Step i uses kShift[i] and kSine[i], so both tables must stay in step order, with four steps for
// each of the four rounds.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Here c is always a kShift value between 4 and 23, so neither shift reaches 32, which would be
// undefined for a 32-bit value.
inline uint32_t rotate_left(uint32_t x, uint32_t c) noexcept { return (x << c) | (x >> (32 - c)); }

// The four auxiliary functions and the step of RFC 1321, section 3.4; the 64
// steps are written out so that shifts, constants and message words are
// compile-time values.
#define VELTRA_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// For each bit, G takes x where z is 1 and y where z is 0.
#define VELTRA_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define VELTRA_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define VELTRA_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// All of this arithmetic wraps modulo 2^32 because every operand is a uint32_t.
#define VELTRA_MD5_STEP(f, a, b, c, d, word, i) \
    a = b + rotate_left(a + f(b, c, d) + word + kSine[i], kShift[i])

/// Mixes one 64-byte block into the state.
void process_block(uint32_t state[4], const uint8_t *block) noexcept {
    // The block's bytes are read as little-endian words: bytes 01 02 03 04 become 0x04030201.
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
               uint32_t(block[i * 4 + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Round 1: words in order.
    for (int i = 0; i < 16; i += 4) {
        // The four registers take turns as the target, so each group of four steps updates each
        // register once.
        VELTRA_MD5_STEP(VELTRA_MD5_F, a, b, c, d, m[i], i);
        VELTRA_MD5_STEP(VELTRA_MD5_F, d, a, b, c, m[i + 1], i + 1);
        VELTRA_MD5_STEP(VELTRA_MD5_F, c, d, a, b, m[i + 2], i + 2);
        VELTRA_MD5_STEP(VELTRA_MD5_F, b, c, d, a, m[i + 3], i + 3);
    }
    // Round 2: word (5i + 1) mod 16.
    for (int i = 16; i < 32; i += 4) {
        // Masking with 15 equals mod 16 for these non-negative values. For i = 16, the four steps
        // read words 81&15 = 1, 6, 11 and 96&15 = 0.
        VELTRA_MD5_STEP(VELTRA_MD5_G, a, b, c, d, m[(5 * i + 1) & 15], i);
        VELTRA_MD5_STEP(VELTRA_MD5_G, d, a, b, c, m[(5 * i + 6) & 15], i + 1);
        VELTRA_MD5_STEP(VELTRA_MD5_G, c, d, a, b, m[(5 * i + 11) & 15], i + 2);
        VELTRA_MD5_STEP(VELTRA_MD5_G, b, c, d, a, m[(5 * i + 16) & 15], i + 3);
    }
    // Round 3: word (3i + 5) mod 16.
    for (int i = 32; i < 48; i += 4) {
        // For i = 32, the four steps read words 5, 8, 11 and 14.
        VELTRA_MD5_STEP(VELTRA_MD5_H, a, b, c, d, m[(3 * i + 5) & 15], i);
        VELTRA_MD5_STEP(VELTRA_MD5_H, d, a, b, c, m[(3 * i + 8) & 15], i + 1);
        VELTRA_MD5_STEP(VELTRA_MD5_H, c, d, a, b, m[(3 * i + 11) & 15], i + 2);
        VELTRA_MD5_STEP(VELTRA_MD5_H, b, c, d, a, m[(3 * i + 14) & 15], i + 3);
    }
    // Round 4: word 7i mod 16.
    for (int i = 48; i < 64; i += 4) {
        // For i = 48, the four steps read words 336&15 = 0, 7, 14 and 5.
        VELTRA_MD5_STEP(VELTRA_MD5_I, a, b, c, d, m[(7 * i) & 15], i);
        VELTRA_MD5_STEP(VELTRA_MD5_I, d, a, b, c, m[(7 * i + 7) & 15], i + 1);
        VELTRA_MD5_STEP(VELTRA_MD5_I, c, d, a, b, m[(7 * i + 14) & 15], i + 2);
        VELTRA_MD5_STEP(VELTRA_MD5_I, b, c, d, a, m[(7 * i + 21) & 15], i + 3);
    }
    // The block's result is added to the state from before the block, wrapping modulo 2^32, which
    // chains the blocks together.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef VELTRA_MD5_STEP
#undef VELTRA_MD5_F
#undef VELTRA_MD5_G
#undef VELTRA_MD5_H
#undef VELTRA_MD5_I

}  // namespace

std::array<uint8_t, 16> md5(std::string_view data) noexcept {
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
    size_t size = data.size();
    // A size of 100 gives whole = 64, and the 36 bytes left over go into the padded tail.
    size_t whole = size - size % 64;
    for (size_t offset = 0; offset < whole; offset += 64) process_block(state, bytes + offset);

    // Padding: a one bit, zeros up to 56 bytes modulo 64, then the bit length.
    uint8_t tail[128] = {};
    size_t rest = size - whole;
    std::memcpy(tail, bytes + whole, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8-byte length fit in one block only when rest < 56. A rest of 36 gives
    // 64 bytes, and a rest of 60 gives 128. Empty input takes a single padding block.
    size_t tail_size = rest < 56 ? 64 : 128;
    // The length is stored in bits, little-endian, in the last 8 bytes of the tail. Because tail
    // starts zeroed, the bytes in between are already the padding zeros.
    uint64_t bits = static_cast<uint64_t>(size) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    for (size_t offset = 0; offset < tail_size; offset += 64) process_block(state, tail + offset);

    std::array<uint8_t, 16> digest{};
    // The digest is state[0] first, each word written low byte first.
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(state[i / 4] >> (8 * (i % 4)));
    return digest;
}

// Writes exactly 32 lowercase hex digits and no terminating null character.
void md5_hex(std::string_view data, char out[32]) noexcept {
    static constexpr char kDigits[] = "0123456789abcdef";
    auto digest = md5(data);
    for (int i = 0; i < 16; ++i) {
        // The high nibble comes first, so the byte 0x3a becomes '3' then 'a'.
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
}

}  // namespace veltra
