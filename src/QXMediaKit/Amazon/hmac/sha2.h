// SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-4).
//
// Plain functions over caller-owned contexts: no global state, no
// allocation, reentrant. The byte counters are 64-bit, so messages of any
// length that fits in memory hash to the standard digest.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SHA224_DIGEST_SIZE = 28;
constexpr size_t SHA256_DIGEST_SIZE = 32;
constexpr size_t SHA384_DIGEST_SIZE = 48;
constexpr size_t SHA512_DIGEST_SIZE = 64;

constexpr size_t SHA224_BLOCK_SIZE = 64;
constexpr size_t SHA256_BLOCK_SIZE = 64;
constexpr size_t SHA384_BLOCK_SIZE = 128;
constexpr size_t SHA512_BLOCK_SIZE = 128;

// Also the SHA-224 context.
struct sha256_ctx {
    uint64_t tot_len;  // bytes of the full blocks processed so far
    uint32_t len;      // bytes waiting in `block`
    unsigned char block[2 * SHA256_BLOCK_SIZE];
    uint32_t h[8];
};

// Also the SHA-384 context.
struct sha512_ctx {
    uint64_t tot_len;
    uint32_t len;
    unsigned char block[2 * SHA512_BLOCK_SIZE];
    uint64_t h[8];
};

using sha224_ctx = sha256_ctx;
using sha384_ctx = sha512_ctx;

void sha224_init(sha224_ctx* ctx);
void sha224_update(sha224_ctx* ctx, const unsigned char* message, size_t len);
void sha224_final(sha224_ctx* ctx, unsigned char* digest);
void sha224(const unsigned char* message, size_t len, unsigned char* digest);

void sha256_init(sha256_ctx* ctx);
void sha256_update(sha256_ctx* ctx, const unsigned char* message, size_t len);
void sha256_final(sha256_ctx* ctx, unsigned char* digest);
void sha256(const unsigned char* message, size_t len, unsigned char* digest);

void sha384_init(sha384_ctx* ctx);
void sha384_update(sha384_ctx* ctx, const unsigned char* message, size_t len);
void sha384_final(sha384_ctx* ctx, unsigned char* digest);
void sha384(const unsigned char* message, size_t len, unsigned char* digest);

void sha512_init(sha512_ctx* ctx);
void sha512_update(sha512_ctx* ctx, const unsigned char* message, size_t len);
void sha512_final(sha512_ctx* ctx, unsigned char* digest);
void sha512(const unsigned char* message, size_t len, unsigned char* digest);

// Block transforms: process `block_nb` whole blocks of `message`.
void sha256_transf(sha256_ctx* ctx, const unsigned char* message, size_t block_nb);
void sha512_transf(sha512_ctx* ctx, const unsigned char* message, size_t block_nb);
