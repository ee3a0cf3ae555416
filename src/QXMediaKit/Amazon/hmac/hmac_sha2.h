// HMAC (RFC 2104) over SHA-224, SHA-256, SHA-384 and SHA-512.
//
// Plain functions over caller-owned contexts: no global state, no
// allocation, reentrant. `mac_size` must not exceed the digest size; the
// first `mac_size` bytes of the MAC are written.
#pragma once

#include "QXMediaKit/Amazon/hmac/sha2.h"

// Holds two running hashes, a saved copy of each, and the two key pads. The shared template
// reaches these members by name, so the four context structs must keep the same member names.
struct hmac_sha224_ctx {
    sha224_ctx ctx_inside;
    sha224_ctx ctx_outside;
    // The states right after the key was absorbed, for reinit.
    sha224_ctx ctx_inside_reinit;
    // Differs from the inner saved state because the outer hash absorbed the key under another pad
    // byte.
    sha224_ctx ctx_outside_reinit;
    // The key XORed with 0x36 bytes; `init` fills and hashes it, and the later steps work from the
    // hash states alone.
    unsigned char block_ipad[SHA224_BLOCK_SIZE];
    // The same key XORed with 0x5c bytes, for the outer hash.
    unsigned char block_opad[SHA224_BLOCK_SIZE];
};

// For SHA-256. `update` changes only `ctx_inside`; `ctx_outside` waits until `final` has the inner
// digest.
struct hmac_sha256_ctx {
    sha256_ctx ctx_inside;
    sha256_ctx ctx_outside;
    sha256_ctx ctx_inside_reinit;
    sha256_ctx ctx_outside_reinit;
    unsigned char block_ipad[SHA256_BLOCK_SIZE];
    unsigned char block_opad[SHA256_BLOCK_SIZE];
};

// For SHA-384, whose pads are 128 bytes rather than 64, so keys of up to 128 bytes are used
// unhashed.
struct hmac_sha384_ctx {
    sha384_ctx ctx_inside;
    sha384_ctx ctx_outside;
    sha384_ctx ctx_inside_reinit;
    sha384_ctx ctx_outside_reinit;
    unsigned char block_ipad[SHA384_BLOCK_SIZE];
    unsigned char block_opad[SHA384_BLOCK_SIZE];
};

// For SHA-512, with the same block size as SHA-384 but a 64-byte digest.
struct hmac_sha512_ctx {
    sha512_ctx ctx_inside;
    sha512_ctx ctx_outside;
    sha512_ctx ctx_inside_reinit;
    sha512_ctx ctx_outside_reinit;
    unsigned char block_ipad[SHA512_BLOCK_SIZE];
    unsigned char block_opad[SHA512_BLOCK_SIZE];
};

// Starts a MAC; a key above 64 bytes is first reduced to its 28-byte SHA-224 digest.
void hmac_sha224_init(hmac_sha224_ctx* ctx, const unsigned char* key, size_t key_size);
void hmac_sha224_reinit(hmac_sha224_ctx* ctx);
void hmac_sha224_update(hmac_sha224_ctx* ctx, const unsigned char* message, size_t message_len);
void hmac_sha224_final(hmac_sha224_ctx* ctx, unsigned char* mac, size_t mac_size);
void hmac_sha224(const unsigned char* key, size_t key_size, const unsigned char* message,
                 size_t message_len, unsigned char* mac, size_t mac_size);

void hmac_sha256_init(hmac_sha256_ctx* ctx, const unsigned char* key, size_t key_size);
// Restores the keyed start state, dropping message bytes added since.
void hmac_sha256_reinit(hmac_sha256_ctx* ctx);
// May be called repeatedly; how the message is split does not change the MAC.
void hmac_sha256_update(hmac_sha256_ctx* ctx, const unsigned char* message, size_t message_len);
// Ends the message; call `reinit` or `init` before using the context again.
void hmac_sha256_final(hmac_sha256_ctx* ctx, unsigned char* mac, size_t mac_size);
void hmac_sha256(const unsigned char* key, size_t key_size, const unsigned char* message,
                 size_t message_len, unsigned char* mac, size_t mac_size);

void hmac_sha384_init(hmac_sha384_ctx* ctx, const unsigned char* key, size_t key_size);
void hmac_sha384_reinit(hmac_sha384_ctx* ctx);
void hmac_sha384_update(hmac_sha384_ctx* ctx, const unsigned char* message, size_t message_len);
void hmac_sha384_final(hmac_sha384_ctx* ctx, unsigned char* mac, size_t mac_size);
void hmac_sha384(const unsigned char* key, size_t key_size, const unsigned char* message,
                 size_t message_len, unsigned char* mac, size_t mac_size);

void hmac_sha512_init(hmac_sha512_ctx* ctx, const unsigned char* key, size_t key_size);
void hmac_sha512_reinit(hmac_sha512_ctx* ctx);
void hmac_sha512_update(hmac_sha512_ctx* ctx, const unsigned char* message, size_t message_len);
void hmac_sha512_final(hmac_sha512_ctx* ctx, unsigned char* mac, size_t mac_size);
// Runs init, update and final on a local context, so no setup is needed beforehand.
void hmac_sha512(const unsigned char* key, size_t key_size, const unsigned char* message,
                 size_t message_len, unsigned char* mac, size_t mac_size);
