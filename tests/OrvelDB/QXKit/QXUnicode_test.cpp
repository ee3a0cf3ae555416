#include "OrvelDB/QXKit/QXUnicode.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>

namespace {

TEST(QXUnicode, LowercaseIsRootLocaleFullMapping) {
    EXPECT_EQ(QXUnicode::lowercase("The BEATLES"), "the beatles");
    EXPECT_EQ(QXUnicode::lowercase("ÄÖÜ ÉLODIE"), "äöü élodie");
    // Root rules, not Turkish ones, whatever ICU's default locale is:
    // "I" -> "i", "İ" -> "i" + combining dot.
    std::string saved = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(QXUnicode::lowercase("I"), "i");
    EXPECT_EQ(QXUnicode::lowercase("İ"), "i\u0307");
    EXPECT_EQ(QXUnicode::compareCaseInsensitive("I", "ı"), -1);
    uloc_setDefault(saved.c_str(), &status);
    EXPECT_EQ(QXUnicode::lowercase("ΟΔΟΣ"), "οδος");  // final sigma
    EXPECT_EQ(QXUnicode::lowercase(""), "");
}

TEST(QXUnicode, CompareCaseInsensitiveOrder) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"beatles", "BEATLES", 0},
        {"Straße", "STRASSE", 0},  // full folding
        {"abc", "ABD", -1},
        {"b", "A", 1},
        {"", "", 0},
        {"", "a", -1},
        {"Zebra", "émile", -1},                    // code point order, not a collation
        {"\xEF\xBF\xBF", "\xF0\x9F\x98\x80", -1},  // U+FFFF < U+1F600 (not UTF-16 order)
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QXUnicode::compareCaseInsensitive(c.a, c.b), c.expected) << c.a << " / " << c.b;
        EXPECT_EQ(QXUnicode::compareCaseInsensitive(c.b, c.a), -c.expected) << c.b << " / " << c.a;
    }
}

TEST(QXUnicode, FindCaseInsensitiveGivesByteRanges) {
    auto m = QXUnicode::findCaseInsensitive("Ünïcode ÜNÏ", "ünï");
    EXPECT_EQ(m.offset, 0u);
    EXPECT_EQ(m.length, 5u);
    m = QXUnicode::findCaseInsensitive("Ünïcode ÜNÏ", "ünï", 1);
    EXPECT_EQ(m.offset, 10u);
    EXPECT_EQ(m.length, 5u);
    EXPECT_EQ(QXUnicode::findCaseInsensitive("abc", "").offset, std::string_view::npos);
    EXPECT_EQ(QXUnicode::findCaseInsensitive("abc", "abcd").offset, std::string_view::npos);
}

}  // namespace
