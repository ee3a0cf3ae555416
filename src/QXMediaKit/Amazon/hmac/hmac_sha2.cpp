/*
 * Computes keyed message digests by running two hashes: an inner one over the padded key and the
 * message, and an outer one over the padded key and the inner digest. One template holds the
 * algorithm, and a macro wraps each of its four instances in plain functions. `init` must come
 * first, then any number of `update` calls, then `final`; `reinit` returns to the state just after
 * `init`, so another message can be authenticated under the same key.
 */
#include "QXMediaKit/Amazon/hmac/hmac_sha2.h"

#include <cstring>

namespace {

// One HMAC family member: the hash functions, digest and block sizes.
template <typename HCtx, typename Ctx, size_t kDigest, size_t kBlock, void (*Init)(Ctx*),
          void (*Update)(Ctx*, const unsigned char*, size_t), void (*Final)(Ctx*, unsigned char*),
          void (*Hash)(const unsigned char*, size_t, unsigned char*)>
struct Hmac {
    // The key is read only during this call. An empty key is valid and leaves both pads at their
    // fill bytes.
    static void init(HCtx* ctx, const unsigned char* key, size_t key_size) {
        unsigned char key_temp[kDigest];
        const unsigned char* key_used = key;
        size_t num = key_size;
        if (key_size > kBlock) {
            // A key longer than one block is replaced by its digest.
            Hash(key, key_size, key_temp);
            key_used = key_temp;
            num = kDigest;
        }
        // Filling first and then XORing only `num` bytes has the same effect as padding the key
        // with zeros to a full block. A key byte 0x01 becomes 0x37 in the inner pad and 0x5d in
        // the outer pad.
        std::memset(ctx->block_ipad, 0x36, kBlock);
        std::memset(ctx->block_opad, 0x5c, kBlock);
        for (size_t i = 0; i < num; ++i) {
            ctx->block_ipad[i] ^= key_used[i];
            ctx->block_opad[i] ^= key_used[i];
        }
        // Each pad is exactly one block, so both hashes compress it at once and keep nothing
        // buffered.
        Init(&ctx->ctx_inside);
        Update(&ctx->ctx_inside, ctx->block_ipad, kBlock);
        Init(&ctx->ctx_outside);
        Update(&ctx->ctx_outside, ctx->block_opad, kBlock);
        // Saved before any message byte arrives, so `reinit` can skip the key setup and both pad
        // compressions.
        ctx->ctx_inside_reinit = ctx->ctx_inside;
        ctx->ctx_outside_reinit = ctx->ctx_outside;
    }

    // Needed after `final` before the next message, because `final` uses up both running hashes.
    // Valid only on a context that went through `init`.
    static void reinit(HCtx* ctx) {
        ctx->ctx_inside = ctx->ctx_inside_reinit;
        ctx->ctx_outside = ctx->ctx_outside_reinit;
    }

    static void update(HCtx* ctx, const unsigned char* message, size_t len) {
        Update(&ctx->ctx_inside, message, len);
    }

    // The full digest goes to a local buffer first, since `Final` writes `kDigest` bytes and `mac`
    // may be shorter. With SHA-256 and a `mac_size` of 16, the first 16 of 32 bytes are copied.
    static void final(HCtx* ctx, unsigned char* mac, size_t mac_size) {
        unsigned char digest_inside[kDigest];
        unsigned char mac_temp[kDigest];
        Final(&ctx->ctx_inside, digest_inside);
        Update(&ctx->ctx_outside, digest_inside, kDigest);
        Final(&ctx->ctx_outside, mac_temp);
        std::memcpy(mac, mac_temp, mac_size < kDigest ? mac_size : kDigest);
    }

    static void mac(const unsigned char* key, size_t key_size, const unsigned char* message,
                    size_t len, unsigned char* out, size_t mac_size) {
        HCtx ctx;
        init(&ctx, key, key_size);
        update(&ctx, message, len);
        final(&ctx, out, mac_size);
    }
};

using H224 = Hmac<hmac_sha224_ctx, sha224_ctx, SHA224_DIGEST_SIZE, SHA224_BLOCK_SIZE, sha224_init,
                  sha224_update, sha224_final, sha224>;
using H256 = Hmac<hmac_sha256_ctx, sha256_ctx, SHA256_DIGEST_SIZE, SHA256_BLOCK_SIZE, sha256_init,
                  sha256_update, sha256_final, sha256>;
using H384 = Hmac<hmac_sha384_ctx, sha384_ctx, SHA384_DIGEST_SIZE, SHA384_BLOCK_SIZE, sha384_init,
                  sha384_update, sha384_final, sha384>;
using H512 = Hmac<hmac_sha512_ctx, sha512_ctx, SHA512_DIGEST_SIZE, SHA512_BLOCK_SIZE, sha512_init,
                  sha512_update, sha512_final, sha512>;

}  // namespace

// Pastes the bit count into the public names, so 256 yields `hmac_sha256_init` and the one-shot
// `hmac_sha256`. The context type is pasted the same way and must match the one in `H`.
#define WN_HMAC_FUNCTIONS(bits, H)                                                                \
    void hmac_sha##bits##_init(hmac_sha##bits##_ctx* ctx, const unsigned char* key,               \
                               size_t key_size) {                                                 \
        H::init(ctx, key, key_size);                                                              \
    }                                                                                             \
    void hmac_sha##bits##_reinit(hmac_sha##bits##_ctx* ctx) { H::reinit(ctx); }                   \
    void hmac_sha##bits##_update(hmac_sha##bits##_ctx* ctx, const unsigned char* message,         \
                                 size_t message_len) {                                            \
        H::update(ctx, message, message_len);                                                     \
    }                                                                                             \
    void hmac_sha##bits##_final(hmac_sha##bits##_ctx* ctx, unsigned char* mac, size_t mac_size) { \
        H::final(ctx, mac, mac_size);                                                             \
    }                                                                                             \
    void hmac_sha##bits(const unsigned char* key, size_t key_size, const unsigned char* message,  \
                        size_t message_len, unsigned char* mac, size_t mac_size) {                \
        H::mac(key, key_size, message, message_len, mac, mac_size);                               \
    }

WN_HMAC_FUNCTIONS(224, H224)
WN_HMAC_FUNCTIONS(256, H256)
WN_HMAC_FUNCTIONS(384, H384)
WN_HMAC_FUNCTIONS(512, H512)
