/*
 * Implements SHA-224, SHA-256, SHA-384 and SHA-512 over two block transforms, one with 32-bit
 * words and 64-byte blocks, the other with 64-bit words and 128-byte blocks. SHA-224 and SHA-384
 * reuse the larger variants' code with other starting values and a shorter output. Data flows from
 * `update`, which buffers partial blocks, through the transform into the eight chaining words, and
 * the finish functions pad the remainder and write the digest. A context must be initialised
 * before its first update and again after its final call.
 */
#include "QXMediaKit/Amazon/hmac/sha2.h"

#include <cstring>

namespace {

// `n` must lie between 1 and 31, because a shift by 32 is undefined; the callers pass constants in
// that range. Rotating 1 right by 1 gives 0x80000000.
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
// The same rule for 64-bit words: `n` must lie between 1 and 63.
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Reads big-endian whatever the machine's byte order: bytes 01 02 03 04 give 0x01020304. Going
// byte by byte also means `p` needs no alignment.
inline uint32_t load32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t load64(const unsigned char* p) {
    return (uint64_t(load32(p)) << 32) | load32(p + 4);
}
// The inverse of `load32`, most significant byte first, as digests and length fields require.
inline void store32(uint32_t v, unsigned char* p) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline void store64(uint64_t v, unsigned char* p) {
    store32(static_cast<uint32_t>(v >> 32), p);
    store32(static_cast<uint32_t>(v), p + 4);
}

// SHA-224 starts from its own values, so its digest is not just a shortened SHA-256 digest of the
// same message.
const uint32_t kSha224H0[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                               0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
const uint32_t kSha256H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const uint64_t kSha384H0[8] = {0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
                               0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                               0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
const uint64_t kSha512H0[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                               0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                               0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// One additive constant for each of the 64 rounds, used in index order; a single wrong digit
// changes every digest.
const uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// One constant for each of the 80 rounds of the 64-bit transform.
const uint64_t kSha512K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// Buffers bytes and runs whole blocks through the transform.
template <typename Ctx, size_t kBlock, void (*Transf)(Ctx*, const unsigned char*, size_t)>
void update(Ctx* ctx, const unsigned char* message, size_t len) {
    // Returning early keeps a null `message` with zero length away from `memcpy`.
    if (len == 0) return;
    // Between calls `ctx->len` stays below `kBlock`, so `fill` is at least 1. With 64-byte blocks,
    // 60 bytes buffered and 200 arriving: `fill` and `take` are 4, `rest` is 196, `blocks` is 3
    // and `tail` is 4.
    size_t fill = kBlock - ctx->len;
    size_t take = len < fill ? len : fill;
    std::memcpy(&ctx->block[ctx->len], message, take);
    // The block is still not full, so the bytes just copied wait for a later update or the finish
    // step.
    if (ctx->len + len < kBlock) {
        ctx->len += static_cast<uint32_t>(len);
        return;
    }
    size_t rest = len - take;
    size_t blocks = rest / kBlock;
    const unsigned char* shifted = message + take;
    // The buffered block holds the older bytes and must be compressed before the blocks taken
    // straight from `message`. A count of zero in the second call does nothing.
    Transf(ctx, ctx->block, 1);
    Transf(ctx, shifted, blocks);
    size_t tail = rest % kBlock;
    std::memcpy(ctx->block, &shifted[blocks * kBlock], tail);
    ctx->len = static_cast<uint32_t>(tail);
    // Counts compressed bytes only; the finish step adds the buffered `len`. In the example above
    // it grows by 4 * 64 = 256, and 256 + 4 equals the 60 + 200 bytes supplied.
    ctx->tot_len += (blocks + 1) * kBlock;
}

// Pads and compresses what is left, then writes the first `words` chaining words. The padding is
// built in the context's own buffer, which therefore has to hold two blocks.
void sha256_finish(sha256_ctx* ctx, unsigned char* digest, size_t words) {
    // One final block, or two when fewer than 9 bytes are left for the
    // 0x80 byte and the 64-bit bit length.
    size_t blocks = 1 + ((SHA256_BLOCK_SIZE - 9) < (ctx->len % SHA256_BLOCK_SIZE));
    // Taken from both counters before the padding goes in, since padding is not part of the
    // message length. A 3-byte message gives 24.
    uint64_t bits = (ctx->tot_len + ctx->len) * 8;
    size_t pm = blocks * SHA256_BLOCK_SIZE;
    // Clears stale bytes of earlier blocks, and must come before the 0x80 marker is set or it
    // would erase it. With 55 bytes buffered, marker and length just fit one block; with 56 a
    // second is needed.
    std::memset(ctx->block + ctx->len, 0, pm - ctx->len);
    ctx->block[ctx->len] = 0x80;
    store64(bits, ctx->block + pm - 8);
    sha256_transf(ctx, ctx->block, blocks);
    for (size_t i = 0; i < words; ++i) store32(ctx->h[i], &digest[i * 4]);
}

// The 64-bit counterpart: the marker and a 16-byte length need 17 free bytes, so 111 buffered
// bytes fit in one 128-byte block and 112 need two.
void sha512_finish(sha512_ctx* ctx, unsigned char* digest, size_t words) {
    size_t blocks = 1 + ((SHA512_BLOCK_SIZE - 17) < (ctx->len % SHA512_BLOCK_SIZE));
    // Kept in bytes because the bit count may need more than 64 bits; it is split into two words
    // below.
    uint64_t bytes = ctx->tot_len + ctx->len;
    size_t pm = blocks * SHA512_BLOCK_SIZE;
    std::memset(ctx->block + ctx->len, 0, pm - ctx->len);
    ctx->block[ctx->len] = 0x80;
    // The 128-bit bit length: the high word holds the bits shifted out.
    store64(bytes >> 61, ctx->block + pm - 16);
    store64(bytes << 3, ctx->block + pm - 8);
    sha512_transf(ctx, ctx->block, blocks);
    // Six words give the 48 bytes of SHA-384, eight the 64 bytes of SHA-512.
    for (size_t i = 0; i < words; ++i) store64(ctx->h[i], &digest[i * 8]);
}

}  // namespace

// Folds `block_nb` consecutive 64-byte blocks into `ctx->h`, in order, as each block starts from
// the previous one's result. It leaves `len` and `tot_len` to the callers.
void sha256_transf(sha256_ctx* ctx, const unsigned char* message, size_t block_nb) {
    uint32_t w[64];
    for (size_t b = 0; b < block_nb; ++b) {
        const unsigned char* block = message + b * SHA256_BLOCK_SIZE;
        for (int j = 0; j < 16; ++j) w[j] = load32(&block[j * 4]);
        // Stretches the 16 message words to 64. Each new word depends only on words 2 to 16 places
        // back, so one forward pass is enough. Sums wrap modulo 2^32, as the algorithm requires.
        for (int j = 16; j < 64; ++j) {
            uint32_t s0 = rotr32(w[j - 15], 7) ^ rotr32(w[j - 15], 18) ^ (w[j - 15] >> 3);
            uint32_t s1 = rotr32(w[j - 2], 17) ^ rotr32(w[j - 2], 19) ^ (w[j - 2] >> 10);
            w[j] = w[j - 16] + s0 + w[j - 7] + s1;
        }
        // The second word is called `bb` because `b` is the block counter.
        uint32_t a = ctx->h[0], bb = ctx->h[1], c = ctx->h[2], d = ctx->h[3];
        uint32_t e = ctx->h[4], f = ctx->h[5], g = ctx->h[6], h = ctx->h[7];
        for (int j = 0; j < 64; ++j) {
            uint32_t S1 = rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25);
            // Each bit of `e` picks the bit of `f` when set and of `g` when clear: e=1100, f=1010,
            // g=0110 gives 1010.
            uint32_t ch = (e & f) ^ (~e & g);
            uint32_t t1 = h + S1 + ch + kSha256K[j] + w[j];
            uint32_t S0 = rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22);
            // Each result bit is the majority of the three inputs: 1100, 1010 and 0110 give 1110.
            uint32_t maj = (a & bb) ^ (a & c) ^ (bb & c);
            uint32_t t2 = S0 + maj;
            // The order matters: each variable takes its neighbour's old value before that
            // neighbour is overwritten, and `e` needs the old `d`. `t1` and `t2` were computed
            // beforehand from the unshifted values.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = bb;
            bb = a;
            a = t1 + t2;
        }
        // Adding the working variables to the old state, rather than replacing it, is what keeps a
        // block's compression from being simply run backwards.
        ctx->h[0] += a;
        ctx->h[1] += bb;
        ctx->h[2] += c;
        ctx->h[3] += d;
        ctx->h[4] += e;
        ctx->h[5] += f;
        ctx->h[6] += g;
        ctx->h[7] += h;
    }
}

// Same structure as `sha256_transf`, but with 64-bit words, 128-byte blocks, 80 rounds and its own
// rotation counts, so the two sets of counts must not be mixed.
void sha512_transf(sha512_ctx* ctx, const unsigned char* message, size_t block_nb) {
    uint64_t w[80];
    for (size_t b = 0; b < block_nb; ++b) {
        const unsigned char* block = message + b * SHA512_BLOCK_SIZE;
        for (int j = 0; j < 16; ++j) w[j] = load64(&block[j * 8]);
        // The schedule grows from 16 to 80 words, with sums wrapping modulo 2^64.
        for (int j = 16; j < 80; ++j) {
            uint64_t s0 = rotr64(w[j - 15], 1) ^ rotr64(w[j - 15], 8) ^ (w[j - 15] >> 7);
            uint64_t s1 = rotr64(w[j - 2], 19) ^ rotr64(w[j - 2], 61) ^ (w[j - 2] >> 6);
            w[j] = w[j - 16] + s0 + w[j - 7] + s1;
        }
        uint64_t a = ctx->h[0], bb = ctx->h[1], c = ctx->h[2], d = ctx->h[3];
        uint64_t e = ctx->h[4], f = ctx->h[5], g = ctx->h[6], h = ctx->h[7];
        for (int j = 0; j < 80; ++j) {
            uint64_t S1 = rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41);
            uint64_t ch = (e & f) ^ (~e & g);
            uint64_t t1 = h + S1 + ch + kSha512K[j] + w[j];
            uint64_t S0 = rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39);
            uint64_t maj = (a & bb) ^ (a & c) ^ (bb & c);
            uint64_t t2 = S0 + maj;
            // Shifts from `h` down to `a`, for the same reason as in the 32-bit transform.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = bb;
            bb = a;
            a = t1 + t2;
        }
        ctx->h[0] += a;
        ctx->h[1] += bb;
        ctx->h[2] += c;
        ctx->h[3] += d;
        ctx->h[4] += e;
        ctx->h[5] += f;
        ctx->h[6] += g;
        ctx->h[7] += h;
    }
}

// Also discards any buffered bytes and counts, so a used context can be started afresh.
void sha224_init(sha224_ctx* ctx) {
    std::memcpy(ctx->h, kSha224H0, sizeof ctx->h);
    ctx->len = 0;
    ctx->tot_len = 0;
}
void sha224_update(sha224_ctx* ctx, const unsigned char* message, size_t len) {
    update<sha256_ctx, SHA256_BLOCK_SIZE, sha256_transf>(ctx, message, len);
}
// Writes 7 of the 8 words, 28 bytes; the last chaining word is left out.
void sha224_final(sha224_ctx* ctx, unsigned char* digest) { sha256_finish(ctx, digest, 7); }
void sha224(const unsigned char* message, size_t len, unsigned char* digest) {
    sha224_ctx ctx;
    sha224_init(&ctx);
    sha224_update(&ctx, message, len);
    sha224_final(&ctx, digest);
}

void sha256_init(sha256_ctx* ctx) {
    std::memcpy(ctx->h, kSha256H0, sizeof ctx->h);
    ctx->len = 0;
    ctx->tot_len = 0;
}
void sha256_update(sha256_ctx* ctx, const unsigned char* message, size_t len) {
    update<sha256_ctx, SHA256_BLOCK_SIZE, sha256_transf>(ctx, message, len);
}
// Writes all 8 words, so `digest` needs room for 32 bytes.
void sha256_final(sha256_ctx* ctx, unsigned char* digest) { sha256_finish(ctx, digest, 8); }
// One-shot form; the digest is written only after the whole message has been read.
void sha256(const unsigned char* message, size_t len, unsigned char* digest) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, message, len);
    sha256_final(&ctx, digest);
}

void sha384_init(sha384_ctx* ctx) {
    std::memcpy(ctx->h, kSha384H0, sizeof ctx->h);
    ctx->len = 0;
    ctx->tot_len = 0;
}
// Uses the SHA-512 buffering and transform unchanged; only the starting values and output length
// set SHA-384 apart.
void sha384_update(sha384_ctx* ctx, const unsigned char* message, size_t len) {
    update<sha512_ctx, SHA512_BLOCK_SIZE, sha512_transf>(ctx, message, len);
}
// Writes 6 of the 8 words, so `digest` needs 48 bytes.
void sha384_final(sha384_ctx* ctx, unsigned char* digest) { sha512_finish(ctx, digest, 6); }
void sha384(const unsigned char* message, size_t len, unsigned char* digest) {
    sha384_ctx ctx;
    sha384_init(&ctx);
    sha384_update(&ctx, message, len);
    sha384_final(&ctx, digest);
}

void sha512_init(sha512_ctx* ctx) {
    std::memcpy(ctx->h, kSha512H0, sizeof ctx->h);
    ctx->len = 0;
    ctx->tot_len = 0;
}
void sha512_update(sha512_ctx* ctx, const unsigned char* message, size_t len) {
    update<sha512_ctx, SHA512_BLOCK_SIZE, sha512_transf>(ctx, message, len);
}
// Writes all 8 words, so `digest` needs 64 bytes.
void sha512_final(sha512_ctx* ctx, unsigned char* digest) { sha512_finish(ctx, digest, 8); }
// Gives the same digest as feeding the message in pieces through `sha512_update`; an empty message
// is valid and hashes the padding alone.
void sha512(const unsigned char* message, size_t len, unsigned char* digest) {
    sha512_ctx ctx;
    sha512_init(&ctx);
    sha512_update(&ctx, message, len);
    sha512_final(&ctx, digest);
}
