/*
 * Checks the UTF-8 helpers against literal byte sequences. Decoding and appending must reproduce
 * the same text, ill-formed input must be refused, and the length helpers are tried at offsets and
 * limits that fall inside characters.
 */
#include "platform/UTF8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace platform;

TEST(UTF8, DecodesAndRejectsIllFormedText) {
    const std::string text = "aé日😀";
    std::u32string decoded;
    size_t pos = 0;
    while (pos < text.size()) decoded += UTF8::decodeNext(text, pos);
    EXPECT_EQ(decoded, U"aé日😀");

    EXPECT_TRUE(UTF8::isValid(text));
    EXPECT_TRUE(UTF8::isValid(""));
    EXPECT_TRUE(UTF8::isValid("\xF4\x8F\xBF\xBF"));  // U+10FFFF, the last scalar value
    // Stray and truncated sequences, overlong forms (C0 AF would spell "/"), the surrogate U+D800
    // (ED A0 80), U+110000 (F4 90 80 80), and lead bytes UTF-8 never uses.
    for (const char* bad : {"\x80", "\xC3", "\xC3(", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF",
                            "\xED\xA0\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
                            "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80", "\xFF", "ok\xE6\x97"}) {
        EXPECT_FALSE(UTF8::isValid(bad)) << bad;
    }
    // A bad byte is stepped over alone, so decoding resynchronises.
    std::string mixed = "\xC3(a";
    pos = 0;
    EXPECT_EQ(UTF8::decodeNext(mixed, pos), UTF8::kInvalid);
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(UTF8::decodeNext(mixed, pos), U'(');

    std::string out;
    for (char32_t c : U"aé日😀") {
        // The array behind the literal ends in a null, which the range loop visits too; appending
        // it would make `out` differ from `text`.
        if (c) UTF8::append(out, c);
    }
    EXPECT_EQ(out, text);
}

TEST(UTF8, FromLatin1MapsEachByteToItsCodePoint) {
    // The explicit length keeps the bytes after the embedded null.
    EXPECT_EQ(UTF8::fromLatin1(std::string("a\0\x7F", 3)), std::string("a\0\x7F", 3));
    EXPECT_EQ(UTF8::fromLatin1("\xA9nam"), "\u00a9nam");
    EXPECT_EQ(UTF8::fromLatin1("\x80\xFF"), "\u0080\u00ff");
    EXPECT_TRUE(UTF8::isValid(UTF8::fromLatin1("\xC3\x28\xFF")));
}

TEST(UTF8, SequenceLengthAtEachPosition) {
    const std::string text = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xA9\xE6\x97";
    // Zero marks offsets where no complete character starts: continuation bytes, the stray A9 at
    // 10 and the truncated E6 97 at 11.
    const size_t expected[] = {1, 2, 0, 3, 0, 0, 4, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(std::size(expected), text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        EXPECT_EQ(UTF8::sequenceLength(text, i), expected[i]) << "at " << i;
    }
}

TEST(UTF8, CutLengthNeverSplitsACharacter) {
    const std::string text = "a\xC3\xA9\xE6\x97\xA5";  // a é 日: bytes 0 | 1-2 | 3-5
    struct Case {
        size_t limit;
        size_t expected;
    };
    for (auto c : std::initializer_list<Case>{
             {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {100, 6}}) {
        EXPECT_EQ(UTF8::cutLength(text, c.limit), c.expected) << "limit " << c.limit;
    }
}

}  // namespace
