#include "OrvelDB/QXKit/QXString.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "support/TestSupport.h"

namespace {

using Params = std::map<std::string, std::string>;

// 8-4-4-4-12 upper-case hex digits, version 4, RFC 4122 variant.
bool isUpperCaseUUIDv4(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) return false;
    }
    return s[14] == '4' && std::string_view("89AB").find(s[19]) != std::string_view::npos;
}

TEST(QXStringUUID, UpperCaseVersion4Form) {
    EXPECT_TRUE(isUpperCaseUUIDv4("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0"));
    EXPECT_FALSE(isUpperCaseUUIDv4("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"));
    EXPECT_FALSE(isUpperCaseUUIDv4("0F1E2D3C-4B5A-1968-8776-A5B4C3D2E1F0"));
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string uuid = QXString::UUID();
        EXPECT_TRUE(isUpperCaseUUIDv4(uuid)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(QXStringURL, AppendingURLComponent) {
    EXPECT_EQ(QXString::stringByAppendingURLComponent("http://h:1", "state"), "http://h:1/state");
    EXPECT_EQ(QXString::stringByAppendingURLComponent("http://h:1/", "state"), "http://h:1/state");
    EXPECT_EQ(QXString::stringByAppendingURLComponent("a/", "/b"), "a//b");
}

TEST(QXStringURL, BuildingQueries) {
    EXPECT_EQ(QXString::stringByAppendingURLParametersFromDictionary("http://h/x", {}),
              "http://h/x");
    EXPECT_EQ(QXString::stringByAppendingURLParametersFromDictionary("http://h/song",
                                                                     {{"songID", "A B.mp3"}}),
              "http://h/song?songID=A%20B.mp3");
    // Caller order is kept; reserved characters go out unescaped; a second
    // "?" is added even when the base holds one.
    EXPECT_EQ(QXString::stringByAppendingURLParametersFromDictionary("/p?x=1",
                                                                     {{"z", "a&b"}, {"a", "1"}}),
              "/p?x=1?z=a&b&a=1");
    // A std::map enumerates in key order.
    EXPECT_EQ(QXString::stringByAppendingURLParametersFromDictionary(
                  "/p", Params{{"z", "ü"}, {"a", "100%"}}),
              "/p?a=100%25&z=%C3%BC");
}

TEST(QXStringURL, ParsingQueries) {
    struct Case {
        const char* query;
        Params expected;
    };
    const Case cases[] = {
        {"a=1&b&c=x=y&a=2", {{"a", "2"}, {"b", ""}, {"c", "x"}}},
        {"", {{"", ""}}},
        {"%41=%42", {{"A", "B"}}},
        {"b%20c", {{"b%20c", ""}}},  // a key without "=" is not unescaped
        {"a=1&&b=2&", {{"a", "1"}, {"", ""}, {"b", "2"}}},
        {"q=a+b&n=%C3%A9t%C3%A9", {{"q", "a+b"}, {"n", "été"}}},
        {"=v", {{"", "v"}}},
        // Undecodable pairs are skipped; the rest of the query still counts.
        {"a=%4&b=2", {{"b", "2"}}},
        {"a=%zz1&b=2&c=%FF&d=%C3%28&%G1=x&e=5", {{"b", "2"}, {"e", "5"}}},
        {"a=1&a=%", {{"a", "1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(QXString::URLParameters(c.query), c.expected) << c.query;
}

TEST(QXStringURL, BuiltQueryParsesBack) {
    std::vector<std::pair<std::string, std::string>> params = {
        {"songID", "A B.mp3"}, {"name", "Motörhead <live> #1 100%"}, {"t", "\"q\"{}|\\^`[]"}};
    std::string url = QXString::stringByAppendingURLParametersFromDictionary("/x", params);
    std::string query = url.substr(url.find('?') + 1);
    EXPECT_EQ(QXString::URLParameters(query), Params(params.begin(), params.end()));
}

TEST(QXStringEscapes, AddingPercentEscapes) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"100% sure", "100%25%20sure"},
        {"a&b=c/d", "a&b=c/d"},
        {";/?:@&=+$,", ";/?:@&=+$,"},
        {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
        {"\"#%<>[]\\^`{|}", "%22%23%25%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
        {"\t\n\x7f", "%09%0A%7F"},
        {"é", "%C3%A9"},
        {"日本", "%E6%97%A5%E6%9C%AC"},
        {"🎵", "%F0%9F%8E%B5"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QXString::stringByAddingURLPercentEscapes(c.in), c.out) << c.in;
    EXPECT_EQ(QXString::stringByAddingURLPercentEscapes(std::string("a\0b", 3)), "a%00b");
}

TEST(QXStringEscapes, ReservedAndMailtoEscapes) {
    EXPECT_EQ(
        QXString::stringByAddingURLPercentEscapesIncludingReservedCharacters(":/?#[]@!$&'()*+,;="),
        "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D");
    EXPECT_EQ(QXString::stringByAddingURLPercentEscapesIncludingReservedCharacters("a b-é~"),
              "a%20b-%C3%A9~");
    EXPECT_EQ(QXString::stringByAddingMailtoSavePercentEscapes("a&b:c?d=e f/%"),
              "a%26b%3Ac%3Fd%3De f/%");
}

TEST(QXStringEscapes, ReplacingPercentEscapes) {
    EXPECT_EQ(QXString::stringByReplacingURLPercentEscapes("100%25%20sure"), "100% sure");
    EXPECT_EQ(QXString::stringByReplacingURLPercentEscapes("%c3%a9%C3%A9"), "éé");
    EXPECT_EQ(QXString::stringByReplacingURLPercentEscapes("plain+text"), "plain+text");
    EXPECT_EQ(QXString::stringByReplacingURLPercentEscapes(""), "");
    for (const char* bad : {"%", "%4", "abc%", "%G0", "%0G", "%%41", "%FF", "%C3", "%C3%28",
                            "%C0%AF", "%ED%A0%80", "%F4%90%80%80"}) {
        EXPECT_EQ(QXString::stringByReplacingURLPercentEscapes(bad), std::nullopt) << bad;
    }
    // Every escape of the escaper reads back.
    std::string all;
    for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
    all += "äß日本🎵";
    EXPECT_EQ(QXString::stringByReplacingURLPercentEscapes(
                  QXString::stringByAddingURLPercentEscapes(all)),
              all);
}

TEST(QXStringCompare, IgnoringCase) {
    EXPECT_TRUE(QXString::isEqualToStringIgnoringCase("Beatles", "BEATLES"));
    EXPECT_TRUE(QXString::isEqualToStringIgnoringCase("MOTÖRHEAD", "motörhead"));
    EXPECT_TRUE(QXString::isEqualToStringIgnoringCase("ΣΊΣΥΦΟΣ", "σίσυφος"));
    EXPECT_FALSE(QXString::isEqualToStringIgnoringCase("Beatles", "Beatle"));
    EXPECT_FALSE(QXString::isEqualToStringIgnoringCase("Beatles", std::nullopt));
    EXPECT_FALSE(QXString::isEqualToStringIgnoringCase("", std::nullopt));
}

TEST(QXStringCompare, HasPrefixCaseInsensitive) {
    EXPECT_TRUE(QXString::hasPrefixCaseInsensitive("anything", ""));
    EXPECT_TRUE(QXString::hasPrefixCaseInsensitive("The Who", "the "));
    EXPECT_TRUE(QXString::hasPrefixCaseInsensitive("ÉTÉ indien", "été"));
    EXPECT_FALSE(QXString::hasPrefixCaseInsensitive("Th", "the"));
    EXPECT_FALSE(QXString::hasPrefixCaseInsensitive("Them", "thy"));
    EXPECT_FALSE(QXString::hasPrefixCaseInsensitive("", "a"));
}

TEST(QXStringCompare, ByLocalizedStringValue) {
    auto table = [](const std::string& key) -> std::string {
        static const std::map<std::string, std::string> strings = {{"k.apple", "Zebra"},
                                                                   {"k.b", "apple"}};
        auto it = strings.find(key);
        return it == strings.end() ? key : it->second;
    };
    EXPECT_EQ(QXString::compareByLocalizedStringValue("k.apple", "k.b", table), 1);
    EXPECT_EQ(QXString::compareByLocalizedStringValue("k.b", "APPLE", table), 0);
    EXPECT_EQ(QXString::compareByLocalizedStringValue("alpha", "k.apple", table), -1);
}

TEST(QXStringEdit, ReplacingEveryOccurrence) {
    using QXString::QXCompareOptions;
    EXPECT_EQ(QXString::stringByReplacingEveryOccurrenceOfString("a.b.c", ".", ""), "abc");
    EXPECT_EQ(QXString::stringByReplacingEveryOccurrenceOfString("aaa", "aa", "b"), "ba");
    EXPECT_EQ(QXString::stringByReplacingEveryOccurrenceOfString("Aa", "a", "x"), "Ax");
    EXPECT_EQ(QXString::stringByReplacingEveryOccurrenceOfString("abc", "", "x"), "abc");
    EXPECT_EQ(QXString::stringByReplacingEveryOccurrenceOfString(
                  "__MAILTO_SUBJECT__!", "__MAILTO_SUBJECT__", "Wavenest 1.0 Feedback"),
              "Wavenest 1.0 Feedback!");
    EXPECT_EQ(QXString::stringByReplacingEveryOccurrenceOfString("Éa éA", "éa", "<>",
                                                                 QXCompareOptions::caseInsensitive),
              "<> <>");
    EXPECT_EQ(QXString::stringByReplacingEveryOccurrenceOfString("xAx", "a", "",
                                                                 QXCompareOptions::caseInsensitive),
              "xx");
}

TEST(QXStringEdit, ReplacingEveryOccurrenceInPlace) {
    using QXString::QXCompareOptions;
    struct Case {
        const char* text;
        const char* target;
        const char* replacement;
        QXCompareOptions options;
        const char* result;
    } cases[] = {
        {"a-b-a", "a", "x", QXCompareOptions::literal, "x-b-x"},
        {"a-b-a", "A", "x", QXCompareOptions::literal, "a-b-a"},
        {"a-b-a", "A", "x", QXCompareOptions::caseInsensitive, "x-b-x"},
        {"a-b-a", "", "x", QXCompareOptions::literal, "a-b-a"},
        {"", "a", "x", QXCompareOptions::literal, ""},
        // A replacement holding the target is not searched again.
        {"a-b-a", "a", "aa", QXCompareOptions::literal, "aa-b-aa"},
        {"aaaa", "aa", "a", QXCompareOptions::literal, "aa"},
        {"Ärger ärger", "äR", "x", QXCompareOptions::caseInsensitive, "xger xger"},
        {"__MAILTO_SUBJECT__ and __MAILTO_SUBJECT__", "__MAILTO_SUBJECT__", "Wavenest Feedback",
         QXCompareOptions::literal, "Wavenest Feedback and Wavenest Feedback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.target);
        std::string text = c.text;
        QXString::replaceEveryOccurrenceOfString(text, c.target, c.replacement, c.options);
        EXPECT_EQ(text, c.result);
    }
    // Target and replacement taken from the string that changes.
    std::string text = "ab-ab";
    QXString::replaceEveryOccurrenceOfString(text, std::string_view(text).substr(0, 2),
                                             std::string_view(text).substr(1, 3));
    EXPECT_EQ(text, "b-a-b-a");
}

TEST(QXStringEdit, RemovingCharacters) {
    using QXString::QXCharacterSet;
    EXPECT_EQ(QXString::stringByRemovingCharactersInSet(" a+b/=\n\t\u00a0c\u2028",
                                                        QXCharacterSet::whitespaceAndNewline()),
              "a+b/=c");
    EXPECT_EQ(QXString::stringByRemovingCharactersInSet("häll😀o", QXCharacterSet::characters("l😀")),
              "häo");
    EXPECT_EQ(QXString::stringByRemovingEverythingExceptCharactersInSet(
                  "häll😀o", QXCharacterSet::characters("ä😀")),
              "ä😀");
    EXPECT_EQ(QXString::stringByRemovingEverythingExceptlowercaseASCIILetters("Ab c-dé9z"), "bcdz");
    EXPECT_EQ(QXString::stringByRemovingControlCharacters("a\x01\tb\r\nc\x7f\u200bd\u00ad"),
              "ab\r\ncd");
}

TEST(QXStringEdit, SmallTransformations) {
    EXPECT_EQ(QXString::substringWithoutTrailingString("Title   ", " "), "Title");
    EXPECT_EQ(QXString::substringWithoutTrailingString("abab", "ab"), "");
    EXPECT_EQ(QXString::substringWithoutTrailingString("abc", "x"), "abc");
    EXPECT_EQ(QXString::substringWithoutTrailingString("abc", ""), "abc");
    EXPECT_EQ(QXString::stringByRemovingCSVUnsafeCharacters("a,b;\"c\"\td\r\ne"),
              "a_b_''c''    de");
    EXPECT_EQ(QXString::stringByEscapingForbiddenAppleScriptCharacters("say \"hi\""),
              "say \\\"hi\\\"");
}

TEST(QXStringEdit, SubstringsOfLength) {
    using V = std::vector<std::string>;
    EXPECT_EQ(QXString::substringsOfLength("abcdefg", 3), (V{"abc", "def", "g"}));
    EXPECT_EQ(QXString::substringsOfLength("abcdef", 3), (V{"abc", "def"}));
    EXPECT_EQ(QXString::substringsOfLength("", 2), V{});
    EXPECT_EQ(QXString::substringsOfLength("äöü😀", 2),
              (V{"äö", "ü😀"}));  // never cuts inside a character
    EXPECT_THROW(QXString::substringsOfLength("abc", 0), std::logic_error);
}

TEST(QXStringEdit, FormattedForRTF) {
    EXPECT_EQ(QXString::stringFormattedForRTF("a\\b"), "a\\b");
    EXPECT_EQ(QXString::stringFormattedForRTF("é"), "\\uc0\\u0233");
    EXPECT_EQ(QXString::stringFormattedForRTF("x\ny"), "x\n\\\ny");
    EXPECT_EQ(QXString::stringFormattedForRTF("日"), "\\uc0\\u26085");
    // Above U+FFFF: the two UTF-16 surrogates, as RTF readers expect.
    EXPECT_EQ(QXString::stringFormattedForRTF("😀"), "\\uc0\\u55357\\uc0\\u56832");
}

TEST(QXStringCData, WrapAndUnwrap) {
    EXPECT_EQ(QXString::cdataString(""), "");
    EXPECT_EQ(QXString::cdataString("a<b"), "<![CDATA[a<b]]>");
    EXPECT_EQ(QXString::cdataString("a]]>b"), "<![CDATA[a]]>]]<![CDATA[>b]]>");
    for (const char* text : {"a<b", "a]]>b", "]]", "]]]]", "x]]", "]]>]]>", "plain"}) {
        std::string wrapped = QXString::cdataString(text);
        EXPECT_EQ(QXString::stringByUnwrappingCData(wrapped), text) << wrapped;
    }
    EXPECT_EQ(QXString::stringByUnwrappingCData("<title><![CDATA[Rock & Roll]]></title>"),
              "<title>Rock & Roll</title>");
}

TEST(QXStringCData, UnwrapRefusesAmbiguousPieceAndLogs) {
    wntest::LogCapture log;
    const std::string odd = "<![CDATA[a]]>b]]>c";
    EXPECT_EQ(QXString::stringByUnwrappingCData(odd), odd);
    EXPECT_TRUE(log.contains("cannot unwrap cdata string '" + odd + "', will return original"));
}

TEST(QXStringPaths, NextAvailablePathByAppendingNumber) {
    wntest::TempDir dir;
    const std::string path = dir.file("Song.mp3");
    EXPECT_EQ(QXString::nextAvailablePathByAppendingNumber(path), dir.file("Song 2.mp3"));
    wntest::writeFile(dir.file("Song 2.mp3"), "x");
    wntest::writeFile(dir.file("Song 3.mp3"), "x");
    EXPECT_EQ(QXString::nextAvailablePathByAppendingNumber(path), dir.file("Song 4.mp3"));
    EXPECT_EQ(QXString::nextAvailablePathByAppendingNumber(dir.file("folder")),
              dir.file("folder 2"));
}

}  // namespace
