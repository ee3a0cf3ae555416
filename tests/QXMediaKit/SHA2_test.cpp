/*
 * Checks the SHA-2 and HMAC functions against fixed published results and against OpenSSL.
 * digest() hashes in one call and splitDigest() in pieces, ourHmac() feeds a message in two parts,
 * and the two OpenSSL helpers compute the values to compare with. All of these return hex text, so
 * a failure prints readable values. The fixed examples come first, then lengths around the padding
 * limits, then random lengths, keys and cuts, and finally HMAC with shortened output and with a
 * context used again.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "OrvelDB/QXKit/QXData.h"
#include "QXMediaKit/Amazon/hmac/hmac_sha2.h"

namespace {

const auto* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Two digits make one byte, so "0102" gives the bytes 1 and 2; an odd digit at the end is dropped.
std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The buffer fits the longest digest, 64 bytes, and only the first bits / 8 are turned into hex,
// 28 for 224. The length is passed explicitly because a digest may contain zero bytes. A bit count
// other than 224, 256 or 384 means SHA-512, as in evp() and ourHmac().
std::string digest(int bits, const std::string& m) {
    unsigned char out[64];
    switch (bits) {
        case 224:
            sha224(bytes(m), m.size(), out);
            return QXData::hexString({(char*)out, 28});
        case 256:
            sha256(bytes(m), m.size(), out);
            return QXData::hexString({(char*)out, 32});
        case 384:
            sha384(bytes(m), m.size(), out);
            return QXData::hexString({(char*)out, 48});
        default:
            sha512(bytes(m), m.size(), out);
            return QXData::hexString({(char*)out, 64});
    }
}

// Digest with the message fed in pieces at the given cut points.
std::string splitDigest(int bits, const std::string& m, const std::vector<size_t>& cuts) {
    unsigned char out[64];
    size_t n = 0;
    // Cuts must be ascending and no larger than the message, otherwise c - at wraps around to a
    // huge length. Equal cuts are allowed and give an empty update: 3, 3 in a 5-byte message feeds
    // 3, 0 and 2 bytes. Without cuts the last call feeds everything.
    auto feed = [&](auto* ctx, auto update) {
        size_t at = 0;
        for (size_t c : cuts) {
            update(ctx, bytes(m) + at, c - at);
            at = c;
        }
        update(ctx, bytes(m) + at, m.size() - at);
    };
    if (bits <= 256) {
        sha256_ctx ctx;
        if (bits == 224) {
            sha224_init(&ctx);
            feed(&ctx, sha224_update);
            sha224_final(&ctx, out);
            n = 28;
        } else {
            sha256_init(&ctx);
            feed(&ctx, sha256_update);
            sha256_final(&ctx, out);
            n = 32;
        }
    } else {
        sha512_ctx ctx;
        if (bits == 384) {
            sha384_init(&ctx);
            feed(&ctx, sha384_update);
            sha384_final(&ctx, out);
            n = 48;
        } else {
            sha512_init(&ctx);
            feed(&ctx, sha512_update);
            sha512_final(&ctx, out);
            n = 64;
        }
    }
    return QXData::hexString({(char*)out, n});
}

const EVP_MD* evp(int bits) {
    switch (bits) {
        case 224:
            return EVP_sha224();
        case 256:
            return EVP_sha256();
        case 384:
            return EVP_sha384();
        default:
            return EVP_sha512();
    }
}

std::string opensslDigest(int bits, const std::string& m) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(m.data(), m.size(), out, &len, evp(bits), nullptr);
    return QXData::hexString({(char*)out, len});
}

std::string opensslHmac(int bits, const std::string& key, const std::string& m) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(evp(bits), key.data(), static_cast<int>(key.size()), bytes(m), m.size(), out, &len);
    return QXData::hexString({(char*)out, len});
}

// cut must not exceed the message size; 0 or the full size makes one of the two updates empty. The
// full MAC of bits / 8 bytes is requested.
std::string ourHmac(int bits, const std::string& key, const std::string& m, size_t cut) {
    unsigned char out[64];
    size_t n = bits / 8;
    auto run = [&](auto* ctx, auto init, auto update, auto final) {
        init(ctx, bytes(key), key.size());
        update(ctx, bytes(m), cut);
        update(ctx, bytes(m) + cut, m.size() - cut);
        final(ctx, out, n);
    };
    switch (bits) {
        case 224: {
            hmac_sha224_ctx c;
            run(&c, hmac_sha224_init, hmac_sha224_update, hmac_sha224_final);
            break;
        }
        case 256: {
            hmac_sha256_ctx c;
            run(&c, hmac_sha256_init, hmac_sha256_update, hmac_sha256_final);
            break;
        }
        case 384: {
            hmac_sha384_ctx c;
            run(&c, hmac_sha384_init, hmac_sha384_update, hmac_sha384_final);
            break;
        }
        default: {
            hmac_sha512_ctx c;
            run(&c, hmac_sha512_init, hmac_sha512_update, hmac_sha512_final);
            break;
        }
    }
    return QXData::hexString({(char*)out, n});
}

TEST(SHA2, PublishedExamples) {
    // At 56 bytes this is one too long for a single SHA-256 block: 56 + 1 padding byte + 8 length
    // bytes make 65. The 112-byte message below does the same to SHA-512, with 112 + 1 + 16 = 129
    // against 128.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string four =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
        "nopq"
        "rsmnopqrstnopqrstu";
    // The empty messages hash nothing but padding. A million bytes fill exactly 15,625 blocks of
    // 64 bytes in SHA-256, so the padding needs a block of its own; in SHA-512 they end half-way
    // through a 128-byte block.
    struct Case {
        int bits;
        std::string message;
        const char* hex;
    } cases[] = {
        {224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
        {224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {224, two, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {256, two, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {256, std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {384, "",
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14"
         "898b95b"},
        {384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca13"
         "4c825a7"},
        {384, four,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa9"
         "1746039"},
        {512, "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d28"
         "77eec2f63b931bd47417a81a538327af927da3e"},
        {512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
         "3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {512, four,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec"
         "4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {512, std::string(1000000, 'a'),
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce"
         "577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest(c.bits, c.message), c.hex)
            << c.bits << " of " << c.message.size() << " bytes";
    }
}

TEST(SHA2, FinalBlockBoundariesMatchOpenSSL) {
    // Padding adds one byte and an 8-byte length to 64-byte blocks: 55 bytes still fit in one
    // block (55 + 1 + 8 = 64), 56 need a second. 119 and 120 are the same pair one block later.
    for (int bits : {224, 256}) {
        for (size_t n : {55, 56, 57, 63, 64, 65, 119, 120, 128}) {
            std::string m(n, 'x');
            EXPECT_EQ(digest(bits, m), opensslDigest(bits, m)) << bits << "/" << n;
        }
    }
    // Here blocks are 128 bytes and the length takes 16, so the limit lies between 111 and 112,
    // and again between 239 and 240.
    for (int bits : {384, 512}) {
        for (size_t n : {111, 112, 113, 127, 128, 129, 239, 240, 256}) {
            std::string m(n, 'x');
            EXPECT_EQ(digest(bits, m), opensslDigest(bits, m)) << bits << "/" << n;
        }
    }
}

TEST(SHA2, RandomLengthsAndSplitUpdatesMatchOpenSSL) {
    // The seed is fixed and the standard defines this generator's output, so a failing round comes
    // back on the next run. Adding or moving a draw changes the data after it.
    std::mt19937 rng(20261217);
    for (int round = 0; round < 400; ++round) {
        size_t n = round < 300 ? rng() % 600 : rng() % 70000;
        std::string m(n, '\0');
        for (auto& ch : m) ch = static_cast<char>(rng());
        std::vector<size_t> cuts;
        // Up to four cuts. The n + 1 lets a cut fall on the very end, which leaves an empty last
        // piece.
        for (int k = rng() % 5; k > 0 && n > 0; --k) cuts.push_back(rng() % (n + 1));
        // splitDigest() relies on ascending cuts.
        std::sort(cuts.begin(), cuts.end());
        // 0 to 199 bytes, so keys can be shorter or longer than either block size; the longer ones
        // are hashed before use.
        std::string key(rng() % 200, '\0');
        for (auto& ch : key) ch = static_cast<char>(rng());
        size_t cut = n ? rng() % (n + 1) : 0;
        for (int bits : {224, 256, 384, 512}) {
            ASSERT_EQ(splitDigest(bits, m, cuts), opensslDigest(bits, m)) << bits << "/" << n;
            ASSERT_EQ(ourHmac(bits, key, m, cut), opensslHmac(bits, key, m))
                << bits << " key " << key.size() << " message " << n;
        }
    }
}

TEST(HMAC, SHA256MatchesRFC4231) {
    const std::string largeKeyData =
        "This is a test using a larger than block-size key and a larger than block-size data. The "
        "key "
        "needs to be hashed before being used by the HMAC algorithm.";
    // The row with 16 expects the left half of the MAC. Both 131-byte keys exceed the 64-byte
    // block and are replaced by their hash first.
    struct Case {
        std::string key, data;
        size_t macSize;
        const char* hex;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", 32,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", 32,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), 32,
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'), 32,
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(20, '\x0c'), "Test With Truncation", 16, "a3b6167473100ee06e0c796c2955552b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First", 32,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'), largeKeyData, 32,
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        // Zeroed so that the loop below can tell untouched bytes from written ones; it has work
        // only for the 16-byte row.
        unsigned char mac[32] = {};
        hmac_sha256(bytes(c.key), c.key.size(), bytes(c.data), c.data.size(), mac, c.macSize);
        EXPECT_EQ(QXData::hexString({(char*)mac, c.macSize}), c.hex) << c.data;
        // Nothing is written beyond the requested MAC length.
        for (size_t i = c.macSize; i < 32; ++i) EXPECT_EQ(mac[i], 0) << i;
    }
}

TEST(HMAC, ReinitGivesTheSameMacAndAOneBlockKeyIsUsedUnchanged) {
    std::string key(64, 'k');  // exactly one block: neither hashed nor padded
    std::string m1 = "first message", m2 = "second, longer message";
    hmac_sha256_ctx ctx;
    unsigned char a[32], b[32], c[32];
    hmac_sha256_init(&ctx, bytes(key), key.size());
    hmac_sha256_update(&ctx, bytes(m1), m1.size());
    hmac_sha256_final(&ctx, a, 32);
    // Starts over with the key already in the context, which is why the key isn't passed again. It
    // has to come between final and the next update.
    hmac_sha256_reinit(&ctx);
    hmac_sha256_update(&ctx, bytes(m2), m2.size());
    hmac_sha256_final(&ctx, b, 32);
    // The first message again, after a different one: state left over from m2 would make c differ
    // from a.
    hmac_sha256_reinit(&ctx);
    hmac_sha256_update(&ctx, bytes(m1), m1.size());
    hmac_sha256_final(&ctx, c, 32);
    EXPECT_EQ(QXData::hexString({(char*)a, 32}), QXData::hexString({(char*)c, 32}));
    EXPECT_EQ(QXData::hexString({(char*)b, 32}), opensslHmac(256, key, m2));
    EXPECT_EQ(QXData::hexString({(char*)a, 32}), opensslHmac(256, key, m1));
}

}  // namespace
