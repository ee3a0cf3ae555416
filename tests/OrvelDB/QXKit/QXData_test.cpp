/*
 * Pins down QXData's byte-string helpers with known vectors and edge cases: digests, Base64,
 * Ascii85 in both directions, and cutting or extending buffers. Bytes travel as std::string, so
 * inputs holding zero bytes are built with explicit lengths. Failures show in two ways: digests
 * and the Ascii85 decoder return nullopt, while splitAtPosition throws. One digest test changes
 * OpenSSL's process-wide default properties and has to put them back before anything else is
 * hashed.
 */
#include "OrvelDB/QXKit/QXData.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <stdexcept>

#include "support/TestSupport.h"

namespace {

TEST(QXDataDigest, MD5VectorsOfRFC1321) {
    const std::pair<std::string, const char*> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [input, hex] : vectors) {
        EXPECT_EQ(QXData::md5DigestString(input), hex) << input;
        EXPECT_EQ(QXData::md5Digest(input)->size(), 16u);
        // Each of the 16 raw bytes becomes two lowercase digits, which gives the 32 characters of
        // the vector.
        EXPECT_EQ(QXData::hexString(QXData::md5Digest(input).value()), hex);
    }
    // Bytes, not text: zero bytes count.
    EXPECT_NE(QXData::md5DigestString(std::string("a\0b", 3)), QXData::md5DigestString("a"));
}

TEST(QXDataDigest, SHA1VectorsOfFIPS180) {
    // The 56-byte message just spills into a second 64-byte block, since padding needs at least
    // one byte and the length field eight: 56 + 1 + 8 = 65. The million letters run through
    // thousands of blocks.
    const std::pair<std::string, const char*> vectors[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& [input, hex] : vectors) {
        // Only the first 20 characters go into the failure message, as the last input is a million
        // long.
        EXPECT_EQ(QXData::sha1DigestString(input), hex) << input.substr(0, 20);
        EXPECT_EQ(QXData::sha1Digest(input)->size(), 20u);
    }
}

// A library that allows only FIPS-approved implementations, and has none
// loaded, refuses both algorithms: the helpers answer none and log why.
TEST(QXDataDigest, RefusedAlgorithmGivesNone) {
    // The null context stands for OpenSSL's default one, so this affects the whole process and not
    // just the calls below.
    ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);
    wntest::LogCapture log;
    auto md5 = QXData::md5Digest("abc");
    auto md5Hex = QXData::md5DigestString("abc");
    auto sha1 = QXData::sha1Digest("abc");
    auto sha1Hex = QXData::sha1DigestString("abc");
    // The results are held in variables so that the default is put back before they are checked.
    // Left at "fips=yes", the digest at the end of this test and those in later tests would be
    // refused too.
    ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
    EXPECT_EQ(md5, std::nullopt);
    EXPECT_EQ(md5Hex, std::nullopt);
    EXPECT_EQ(sha1, std::nullopt);
    EXPECT_EQ(sha1Hex, std::nullopt);
    EXPECT_TRUE(log.contains("refuses MD5"));
    EXPECT_TRUE(log.contains("refuses SHA1"));
    EXPECT_EQ(QXData::md5DigestString("abc"), "900150983cd24fb0d6963f7d28e17f72");  // back again
}

TEST(QXDataBase64, VectorsOfRFC4648) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [input, base64] : vectors) {
        EXPECT_EQ(QXData::dataByEncodingBase64WithNewlines(input, false), base64) << input;
        // With newlines on, even a short last line is terminated, but empty input gives empty
        // output and not a lone newline.
        std::string withNewline = *base64 ? std::string(base64) + "\n" : "";
        EXPECT_EQ(QXData::dataByEncodingBase64WithNewlines(input, true), withNewline) << input;
        EXPECT_EQ(QXData::dataByEncodingBase64(input), withNewline) << input;
    }
}

TEST(QXDataBase64, LinesOf64Characters) {
    // 48 bytes are 384 bits, or 64 characters of 6 bits: exactly one full line. With all bits set,
    // each character has the value 63, which is '/'.
    std::string bytes48(48, '\xff');
    std::string line(64, '/');
    EXPECT_EQ(QXData::dataByEncodingBase64(bytes48), line + "\n");
    // The 49th byte starts a new line: its bits split into 111111 and 110000, giving '/' and 'w',
    // then two padding signs.
    EXPECT_EQ(QXData::dataByEncodingBase64(bytes48 + "\xff"), line + "\n/w==\n");
    EXPECT_EQ(QXData::dataByEncodingBase64WithNewlines(bytes48 + "\xff", false), line + "/w==");
    // A full last line gets one newline, with no empty line after it.
    EXPECT_EQ(QXData::dataByEncodingBase64(std::string(96, '\0')),
              std::string(64, 'A') + "\n" + std::string(64, 'A') + "\n");
}

TEST(QXDataAscii85, Encoding) {
    EXPECT_EQ(QXData::ascii85String(std::string(4, '\0')), "z");
    // The "z" shortcut is for whole groups of four. A tail of n bytes gives n + 1 characters, so
    // one zero byte becomes two zero digits, written '!'.
    EXPECT_EQ(QXData::ascii85String(std::string(1, '\0')), "!!");
    EXPECT_EQ(QXData::ascii85String(std::string(8, '\0') + "\x01"), "zz!<");
    EXPECT_EQ(QXData::ascii85String("test"), "FCfN8");
    EXPECT_EQ(QXData::ascii85String("\xff\xff\xff\xff"), "s8W-!");
    EXPECT_EQ(QXData::ascii85String(""), "");
    EXPECT_EQ(QXData::ascii85String("Man "), "9jqo^");
}

TEST(QXDataAscii85, DecodingRoundTripsEveryTailLength) {
    EXPECT_EQ(QXData::initWithASCII85String("FCfN8"), "test");
    // The digits 0 and 27 alone are worth 27 × 85³ = 16581375, just under the 16777216 of a
    // leading 01 byte. The decoder has to make up for the dropped digits, or this would come back
    // as 00.
    EXPECT_EQ(QXData::initWithASCII85String("!<"), std::string(1, '\x01'));
    EXPECT_EQ(QXData::initWithASCII85String("zz"), std::string(8, '\0'));
    EXPECT_EQ(QXData::initWithASCII85String("s8W-!"), "\xff\xff\xff\xff");
    EXPECT_EQ(QXData::initWithASCII85String("!"), "");  // a lone last character gives nothing
    // The fixed seed gives the same byte strings on every run, so a failure can be repeated.
    std::mt19937 random(85);
    // Lengths 0 to 39 meet each tail length, 0 to 3, ten times.
    for (size_t length = 0; length < 40; ++length) {
        for (int round = 0; round < 20; ++round) {
            std::string bytes;
            for (size_t i = 0; i < length; ++i) {
                // Mostly edge bytes, so tails of 00 and FF and zero groups occur.
                int pick = random() % 4;
                bytes += static_cast<char>(pick == 0 ? 0 : pick == 1 ? 0xFF : random() % 256);
            }
            std::string text = QXData::ascii85String(bytes);
            EXPECT_EQ(QXData::initWithASCII85String(text), bytes) << text;
        }
    }
}

TEST(QXDataAscii85, DecodingErrors) {
    struct Case {
        std::string text;
        const char* reason;
    };
    // Bad characters are reported in octal after a leading 0: 'v', one past the highest digit 'u',
    // is 118 or 0166. Whitespace is not skipped, and 'z' is accepted only between groups. The
    // range check covers short tails too: the first digit of "uuuu" alone is worth 84 × 85⁴ =
    // 4384852500, above the 32-bit limit of 4294967295.
    const Case cases[] = {
        {"FC\nfN8", "ASCII85: bad character in ascii85 string: 012"},
        {"FC fN8", "ASCII85: bad character in ascii85 string: 040"},
        {"FCv", "ASCII85: bad character in ascii85 string: 0166"},
        {"FCzfN8", "ASCII85: z inside ascii85 5-tuple"},
        {"s8W-\"", "ASCII85: 5-tuple out of range"},  // 2^32
        {"uuuuu", "ASCII85: 5-tuple out of range"},
        {"uuuu", "ASCII85: 5-tuple out of range"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that a message left by an earlier case cannot pass for this
        // one.
        std::string reason;
        EXPECT_EQ(QXData::initWithASCII85String(c.text, &reason), std::nullopt) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
    }
    // Non-ASCII text fails without writing a reason, so callers must go by the missing result and
    // not by the message.
    std::string reason = "untouched";
    EXPECT_EQ(QXData::initWithASCII85String("FC\xc3\xa9", &reason), std::nullopt);  // not ASCII
    EXPECT_EQ(reason, "untouched");
}

TEST(QXDataBytes, SubdataUntilByte) {
    // The length of 10 keeps the bytes after the zero; built from the bare literal, the string
    // would already end at "Title".
    EXPECT_EQ(QXData::subdataUntilByte(std::string("Title\0junk", 10), 0), "Title");
    EXPECT_EQ(QXData::subdataUntilByte("xabc", 'x'), "");
    // When the byte does not occur, the whole input comes back.
    EXPECT_EQ(QXData::subdataUntilByte("abc", 0), "abc");
    EXPECT_EQ(QXData::subdataUntilByte("", 0), "");
}

TEST(QXDataBytes, RemovingNilCharacters) {
    // Zeros go from the front, the middle and the end, not just from the tail.
    EXPECT_EQ(QXData::dataByRemovingNilCharacters(std::string("\0a\0\0b\0", 6)), "ab");
    EXPECT_EQ(QXData::dataByRemovingNilCharacters("abc"), "abc");
}

TEST(QXDataBytes, AppendAndSplit) {
    std::string data = "x";
    QXData::appendString(data, "é");
    QXData::appendFormat(data, "-%d-%s", 42, "y");
    EXPECT_EQ(data, "xé-42-y");

    std::string buffer = "headtail";
    // The front part is returned and the buffer keeps the rest, so each check builds on the one
    // before. Splitting at 0 or at the full size is allowed and leaves one side empty.
    EXPECT_EQ(QXData::splitAtPosition(buffer, 4), "head");
    EXPECT_EQ(buffer, "tail");
    EXPECT_EQ(QXData::splitAtPosition(buffer, 0), "");
    EXPECT_EQ(buffer, "tail");
    EXPECT_EQ(QXData::splitAtPosition(buffer, 4), "tail");
    EXPECT_EQ(buffer, "");
    buffer = "ab";
    try {
        // Position 3 is one past the size of 2. The check after the catch makes sure that the
        // throw leaves the buffer unchanged.
        QXData::splitAtPosition(buffer, 3);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "split postion out of range");
    }
    EXPECT_EQ(buffer, "ab");
}

}  // namespace
