// Canonical JSON, revisions and parsing. Expected hashes were computed
// outside this code with md5sum over the canonical text shown beside them:
//   printf '%s' '<canonical text>' | md5sum
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "OrvelDB/ODBInMemoryDatabase.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "support/TestSupport.h"

using nlohmann::json;

namespace {

// One row of the table below. Text and revision are given apart, so a failure shows whether the
// writer changed or only the hash and generation step after it.
struct CanonicalCase {
    const char* what;
    json document;
    std::string canonical;  // canonical text of the document without "_rev"
    std::string revision;   // nextRevisionStringForDocument of the document
};

TEST(ODBDocument, CanonicalTextAndRevision) {
    const CanonicalCase cases[] = {
        {"keys sorted, _id first, no spaces", json{{"b", "x"}, {"_id", "doc1"}, {"a", 1}},
         R"({"_id":"doc1","a":1,"b":"x"})", "1-8d10ea23ad556431ffecb518a5ac77d5"},
        {"tab and \\u0001 escaped, solidus and non-ASCII raw",
         json{{"_id", "esc"},
              {"s",
               "a\tb\x01"
               "c/\xC3\xA9"}},
         "{\"_id\":\"esc\",\"s\":\"a\\tb\\u0001c/\xC3\xA9\"}",
         "1-417944e326044637af9df219de551aef"},
        {"other escapes: quote, backslash, \\b \\f \\n \\r, \\u000b, \\u001f",
         json{{"_id", "ctl"}, {"s", "q\"\\\b\f\n\r\x0b\x1f"}},
         R"({"_id":"ctl","s":"q\"\\\b\f\n\r\u000b\u001f"})", "1-90bf5c6f1191aceca5eb9d29477b6003"},
        {"generation 7 becomes 8, _rev not hashed",
         json{{"_id", "g"}, {"_rev", "7-0123456789abcdef0123456789abcdef"}, {"n", 1}},
         R"({"_id":"g","n":1})", "8-5cb13871e014d19311feccd2b2fd277a"},
        {"generation 12 becomes 13 (read as a whole number)",
         json{{"_id", "g"}, {"_rev", "12-ffffffffffffffffffffffffffffffff"}, {"n", 1}},
         R"({"_id":"g","n":1})", "13-5cb13871e014d19311feccd2b2fd277a"},
        {"numbers, literals, nested containers",
         json{{"_id", "num"},
              {"u", std::numeric_limits<uint64_t>::max()},
              {"big", std::numeric_limits<int64_t>::min()},
              {"f", 2.0},
              {"l", json::array({true, false, nullptr, json::object()})}},
         R"({"_id":"num","big":-9223372036854775808,"f":2,"l":[true,false,null,{}],"u":18446744073709551615})",
         "1-b83f2ef6a20096209c30044b2797e8cc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json withoutRev = c.document;
        // The hash covers the document without "_rev", so the text must be compared without it
        // too. The rows for generations 7 and 12 therefore share one text and one hash, and their
        // revisions differ only in the number before the dash.
        withoutRev.erase("_rev");
        EXPECT_EQ(ODBDatabase::jsonStringForObject(withoutRev), c.canonical);
        EXPECT_EQ(ODBLocalDatabase::nextRevisionStringForDocument(c.document), c.revision);
    }
}

// The write path makes a version's text from the text written for its hash
// (the document without "_rev") by putting "_rev" in its place: it must give
// the very text of the copy with the new "_rev", wherever the member falls
// among the others (byte order: upper case and digits before "_", lower case
// and non-ASCII after it, "_re"/"_rev0" beside it).
TEST(ODBDocument, VersionTextEqualsTheTextOfTheStoredCopy) {
    // The rows move the place of "_rev" about. In the fourth the written order is "_id", "_re",
    // "_reu", "_rev", "_rev0", "_rew", so it falls between close neighbours; with "_id" alone it
    // comes last. The row with "~" has a "_rev" inside a nested object, which must stay untouched.
    const json documents[] = {
        json{{"_id", "a"}},
        json{{"_id", "a"}, {"_rev", "1-00000000000000000000000000000000"}},
        json{{"_id", "a"}, {"z", 1}, {"A", 2}, {"9", 3}},
        json{{"_id", "a"}, {"_re", 1}, {"_rev0", 2}, {"_reu", 3}, {"_rew", 4}},
        json{{"_id", "a"}, {"_rev", "4-x"}, {"_revision", "r"}, {"_", 0}, {"", ""}},
        json{{"_id", "a"}, {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"}, {"_deleted", "YES"}},
        json{{"_id", "a"},
             {"s", R"("_rev":"9-x",)"
                   "\t"},
             {"n", json::array({json::object()})}},
        json{{"_id", "~"}, {"~", json{{"_rev", "inner stays"}}}},
        json{{"AAA", 1}},  // no "_id": a new one is made
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(document.dump());
        // Each row needs an empty database, because most use the identifier "a" and a write
        // without the current "_rev" is refused once that document exists.
        auto db = ODBInMemoryDatabase::databaseWithName("texts");
        if (document.contains("_rev")) {
            // Stored at generation 1 first, so that the given "_rev" is current.
            json first = document;
            first.erase("_rev");
            auto stored = db->updateDocument(first);
            ASSERT_TRUE(stored);
            json next = document;
            // A given revision such as "4-x" was never stored here. The one from the first write
            // takes its place, so the second write is accepted as an update and goes through the
            // path that replaces a "_rev".
            next["_rev"] = (*stored)["_rev"];
            auto again = db->updateDocument(next);
            ASSERT_TRUE(again);
            EXPECT_EQ((*again)["_rev"], ODBLocalDatabase::nextRevisionStringForDocument(next));
            // Looking up "a" is enough in this branch, since both rows with a top-level "_rev"
            // have that identifier.
            EXPECT_EQ(db->documentDataWithID("a"), ODBDatabase::jsonStringForObject(*again));
            continue;
        }
        auto stored = db->updateDocument(document);
        ASSERT_TRUE(stored);
        // The identifier comes from the result because the row without "_id" gets a new one on
        // storing. It is put into withId below, as "_id" is part of what is hashed and the
        // expected revision would differ without it.
        const std::string id = (*stored)["_id"];
        EXPECT_EQ(db->documentDataWithID(id), ODBDatabase::jsonStringForObject(*stored));
        json withId = document;
        withId["_id"] = id;
        EXPECT_EQ((*stored)["_rev"], ODBLocalDatabase::nextRevisionStringForDocument(withId));

        auto revisionless = ODBDatabase::canonicalTextWithoutRevision(*stored);
        // The stored copy already has its "_rev". Taking it out and putting the same one back must
        // give the same bytes, which ties the offset kept in the revisionless text to the writer's
        // key order.
        ASSERT_TRUE(revisionless);
        EXPECT_EQ(revisionless->withRevision((*stored)["_rev"].get<std::string>()),
                  ODBDatabase::jsonStringForObject(*stored));
    }
}

// Versions are stored and sent as canonical text without being parsed when
// the reader takes the text: it must take only what the writer itself
// writes, and tell where "_rev" stands exactly as the writer does.
TEST(ODBDocument, CanonicalTextIsReadWithoutParsing) {
    // These rows go through the writer first, so they cover what it can produce: its own escapes,
    // both ends of the 64-bit range and empty containers. In the last row "_rev" occurs only
    // inside "o", and the reader must report no revision for that document.
    const json accepted[] = {
        json{{"_id", "a"}},
        json{{"_id", "a"}, {"_rev", "3-abc"}},
        json{{"_id", "a"}, {"_rev", "3-abc"}, {"z", 1}},
        json{{"_id", "a"}, {"z", 1}, {"A", 2}, {"9", 3}, {"_deleted", "YES"}},
        json{{"_id", "a"}, {"_re", 1}, {"_rev0", 2}, {"_reu", 3}, {"_rew", 4}},
        json{{"_id", "a"}, {"_rev", "4-x"}, {"_revision", "r"}, {"_", 0}, {"", ""}},
        json{{"_id", "\xC3\xA9"}, {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"}, {"_deleted", "NO"}},
        json{{"_id", "a"},
             {"s", "\"\\/\b\t\n\f\r\x01\x1f\x7f"},
             {"n", json::array({json::object(), json::array(), nullptr, true, false})}},
        json{{"_id", "a"},
             {"max", std::numeric_limits<uint64_t>::max()},
             {"min", std::numeric_limits<int64_t>::min()},
             {"o", {{"b", {{"_rev", "inner"}}}, {"a", -1}}}},
    };
    for (const auto& document : accepted) {
        SCOPED_TRACE(document.dump());
        const std::string text = ODBDatabase::jsonStringForObject(document).value();
        ODBDatabase::CanonicalDocumentText read;
        ASSERT_TRUE(ODBDatabase::readCanonicalDocumentText(text, read));
        EXPECT_EQ(read.documentID, document.at("_id").get<std::string>());
        EXPECT_EQ(read.revision.has_value(), document.contains("_rev"));
        if (read.revision) {
            EXPECT_EQ(*read.revision, document.at("_rev").get<std::string>());
        }
        // Only the string "YES" marks a deletion. The row with "_deleted" set to "NO" must read as
        // false, and a document without the member gets the empty default, which also compares as
        // false.
        EXPECT_EQ(read.deletion, document.value("_deleted", "") == "YES");
        const auto written = ODBDatabase::canonicalTextWithoutRevision(document).value();
        const auto revisionless = read.revisionless();
        EXPECT_EQ(revisionless.text, written.text);
        // Equal text does not prove an equal insertion point, so the offset and what is recorded
        // about the members on either side are compared as well. A difference here would put a
        // later "_rev" in the wrong place or with the wrong commas.
        EXPECT_EQ(revisionless.revisionOffset, written.revisionOffset);
        EXPECT_EQ(revisionless.membersBefore, written.membersBefore);
        EXPECT_EQ(revisionless.membersAfter, written.membersAfter);
    }
    // Several of these are valid JSON, such as the first with its blank, so a refusal means only
    // that the text is not in the writer's form. Accepting one would let text be stored that
    // differs from what the writer makes of the same document, and equal contents would no longer
    // have equal bytes.
    const char* refused[] = {
        R"({"_id":"a", "n":1})",                    // a blank
        R"({"n":1,"_id":"a"})",                     // out of order
        R"({"_id":"a","o":{"b":1,"a":2}})",         // out of order inside
        R"({"_id":"a","_id":"b"})",                 // a key twice
        R"({"_id":"a","s":"\/"})",                  // escapes the writer does not make
        R"({"_id":"a","s":"\u0041"})",              //
        R"({"_id":"a","s":"\u000a"})",              //
        R"({"_id":"a","s":"\u001F"})",              //
        R"({"_id":"a","s":"\q"})",                  //
        "{\"_id\":\"a\",\"s\":\"\t\"}",             // a raw control character
        "{\"_id\":\"a\",\"s\":\"\xC3\"}",           // not UTF-8
        R"({"_id":"a","n":-0})",                    // numbers written otherwise
        R"({"_id":"a","n":01})",                    //
        R"({"_id":"a","n":1.5})",                   // fractions are left to the parser
        R"({"_id":"a","n":1e2})",                   //
        R"({"_id":"a","n":18446744073709551616})",  // beyond 64 bits
        R"({"_id":"a","n":-9223372036854775809})",  //
        R"({"_id":"a","n":tru})",                   // not JSON
        R"({"_id":"a","s":"x})",                    //
        R"({"_id":"a"})"
        " ",                        // text after the end
        R"({"_id":"a",})",          //
        R"({"n":1})",               // no "_id"
        R"({"_id":1})",             // an "_id" or "_rev" that is no
        R"({"_id":"a","_rev":3})",  // string
        R"({"_id":"a\"b"})",        // or is escaped
        R"({"_id":"a","k\"":1})",   // an escaped key
        R"(["_id"])",               // not an object
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        ODBDatabase::CanonicalDocumentText read;
        EXPECT_FALSE(ODBDatabase::readCanonicalDocumentText(text, read));
    }
}

// The hash stands for content and identity and not for history. Two copies that differ only in
// "_rev" hash alike, while another "_id" gives another hash even with the same members.
TEST(ODBDocument, HashIgnoresRevButNotIdOrDeleted) {
    json a{{"_id", "x"}, {"v", 1}};
    json b = a;
    b["_rev"] = "3-whatever";
    EXPECT_EQ(ODBLocalDatabase::md5HashForDocument(a), ODBLocalDatabase::md5HashForDocument(b));
    json otherId = a;
    otherId["_id"] = "y";
    EXPECT_NE(ODBLocalDatabase::md5HashForDocument(a),
              ODBLocalDatabase::md5HashForDocument(otherId));
    json deleted = a;
    // If the deletion mark were left out of the hash, a deleted version and a live one of the same
    // generation and content would get the same revision string.
    deleted["_deleted"] = "YES";
    EXPECT_NE(ODBLocalDatabase::md5HashForDocument(a),
              ODBLocalDatabase::md5HashForDocument(deleted));
}

// The generation is the whole number at the start of "_rev", plus one. Leading blanks and a plus
// sign are passed over and reading stops at the first character that is no digit, so "  +41-abc"
// gives 42 and "7x-abc" gives 8. Text without a number and negative numbers count as 0, so "abc"
// and "-5-abc" both give 1.
TEST(ODBDocument, GenerationReading) {
    struct Case {
        const char* rev;
        std::optional<std::string> generation;  // nullopt: refused
    };
    const Case cases[] = {
        {"  +41-abc", "42"},
        {"abc", "1"},
        {"-5-abc", "1"},
        {"7x-abc", "8"},
        {"9223372036854775805-a", "9223372036854775806"},
        // The next generation could never grow again, or would overflow.
        {"9223372036854775806-a", std::nullopt},
        {"9223372036854775807-a", std::nullopt},
        {"99999999999999999999-a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rev);
        // Made anew for each row, so the count below covers the one call of that row.
        wntest::LogCapture log;
        auto rev =
            ODBLocalDatabase::nextRevisionStringForDocument(json{{"_id", "x"}, {"_rev", c.rev}});
        // The int64 maximum is 9223372036854775807. From a generation ending in 805 the step to
        // 806 is allowed, but from 806 it would reach the maximum and is refused. A refusal gives
        // an empty result and one log line, not an exception.
        if (!c.generation) {
            EXPECT_FALSE(rev);
            EXPECT_EQ(log.lines().size(), 1u);
            continue;
        }
        ASSERT_TRUE(rev);
        EXPECT_EQ(rev->substr(0, rev->find('-')), *c.generation);
    }
    // A "_rev" that is not a string is refused, not treated as if it were absent.
    EXPECT_FALSE(ODBLocalDatabase::nextRevisionStringForDocument(json{{"_id", "x"}, {"_rev", 7}}));
}

TEST(ODBDocument, UnrepresentableObjectsLogOnce) {
    json deep = json::array();
    // The starting array is itself a level, so 512 wraps give 513 levels, one more than the writer
    // takes. The 511 wraps below give 512, which is still accepted at the end of the test.
    for (int i = 0; i < 512; ++i) deep = json::array({deep});  // 513 levels
    json limit = json::array();
    for (int i = 0; i < 511; ++i) limit = json::array({limit});  // 512 levels
    const std::pair<const char*, json> cases[] = {
        {"NaN", json{{"a", std::nan("")}}},
        {"infinity", json{{"a", {1, -std::numeric_limits<double>::infinity()}}}},
        {"string top level", json("text")},
        {"number top level", json(42)},
        {"invalid UTF-8", json{{"a", std::string("\xC3\x28")}}},
        {"binary", json{{"a", json::binary({1, 2})}}},
        {"nesting over 512", deep},
    };
    for (const auto& [what, object] : cases) {
        SCOPED_TRACE(what);
        wntest::LogCapture log;
        // Both writing functions must refuse the same objects in the same way, with an empty
        // result. A caller can thus test the optional and need not catch anything, even for values
        // that nlohmann's own dump() would throw on, such as invalid UTF-8.
        EXPECT_FALSE(ODBDatabase::jsonStringForObject(object));
        EXPECT_FALSE(ODBDatabase::serializedDataForObject(object));
        ASSERT_EQ(log.lines().size(), 2u);  // one per call
        EXPECT_NE(log.lines()[0].find("making the JSON representation failed"), std::string::npos);
    }
    EXPECT_TRUE(ODBDatabase::jsonStringForObject(limit));
    // Exponents have at least two digits, so -1.25e-7 is written as -1.25e-07. Revisions are
    // hashes of this text, so a change of number format would change the revisions of documents
    // whose contents stayed the same.
    EXPECT_EQ(ODBDatabase::jsonStringForObject(json{{"x", 0.5}, {"y", -1.25e-7}}),
              R"({"x":0.5,"y":-1.25e-07})");
}

TEST(ODBDocument, InsertionOrderDoesNotMatter) {
    json a = json::object();
    a["z"] = 1;
    a["m"] = json{{"q", 1}, {"b", 2}};
    a["_id"] = "o";
    json b = json::object();
    b["_id"] = "o";
    // The inner object is filled in the other order too, since sorting the top level alone would
    // still let equal documents hash differently.
    b["m"] = json{{"b", 2}, {"q", 1}};
    b["z"] = 1;
    EXPECT_EQ(ODBDatabase::jsonStringForObject(a), ODBDatabase::jsonStringForObject(b));
    EXPECT_EQ(ODBLocalDatabase::md5HashForDocument(a), ODBLocalDatabase::md5HashForDocument(b));
}

// The two readers treat input that is no object or array differently. objectFromUTF8Bytes gives
// such text back as a string, so even 42 becomes "42", and fails on bytes that are not UTF-8.
// objectFromSerializedData refuses bare numbers and strings, cut-off text and empty input.
TEST(ODBDocument, Parsing) {
    EXPECT_EQ(ODBDatabase::objectFromUTF8Bytes("abc"), json("abc"));
    EXPECT_EQ(ODBDatabase::objectFromUTF8Bytes("[1,2]"), json::array({1, 2}));
    EXPECT_EQ(ODBDatabase::objectFromUTF8Bytes("42"), json("42"));
    EXPECT_FALSE(ODBDatabase::objectFromUTF8Bytes("\xFF\xFE"));
    EXPECT_FALSE(ODBDatabase::objectFromSerializedData("42"));
    EXPECT_FALSE(ODBDatabase::objectFromSerializedData("\"s\""));
    EXPECT_FALSE(ODBDatabase::objectFromSerializedData("{\"a\":"));
    EXPECT_FALSE(ODBDatabase::objectFromSerializedData(""));

    auto numbers = ODBDatabase::objectFromSerializedData(
        R"({"i":9223372036854775807,"n":-3,"big":9223372036854775808,"f":1.5})");
    ASSERT_TRUE(numbers);
    // is_number_integer() is true for unsigned values as well, so the second check is needed to
    // show the signed kind. Integers that fit int64 come back signed; 9223372036854775808 is one
    // too large for that and stays unsigned.
    EXPECT_TRUE((*numbers)["i"].is_number_integer() && !(*numbers)["i"].is_number_unsigned());
    EXPECT_EQ((*numbers)["i"].get<int64_t>(), std::numeric_limits<int64_t>::max());
    EXPECT_TRUE((*numbers)["n"].is_number_integer());
    EXPECT_TRUE((*numbers)["big"].is_number_unsigned());
    EXPECT_TRUE((*numbers)["f"].is_number_float());

    // The reader has the same bound of 512 levels as the writer, so nesting that could be written
    // can also be read back. One level more is refused although the JSON is well formed.
    std::string deep512(512, '['), deep513(513, '[');
    deep512 += std::string(512, ']');
    deep513 += std::string(513, ']');
    EXPECT_TRUE(ODBDatabase::objectFromSerializedData(deep512));
    EXPECT_FALSE(ODBDatabase::objectFromSerializedData(deep513));
    // Brackets inside strings do not count.
    EXPECT_TRUE(ODBDatabase::objectFromSerializedData("{\"s\":\"" + std::string(600, '[') + "\"}"));
}

TEST(ODBDocument, CanonicalTextRoundTrips) {
    json document{
        {"_id", "r"}, {"s", "\"\\/\t\x01\xE2\x82\xAC"}, {"n", -7}, {"a", {1.5, "x", nullptr}}};
    auto text = ODBDatabase::jsonStringForObject(document);
    ASSERT_TRUE(text);
    // Values are compared here and not text: each escape the writer makes for the quote, the
    // backslash and the control characters must decode to the character it came from.
    EXPECT_EQ(ODBDatabase::objectFromSerializedData(*text), document);
}

// Equal contents keep equal text and revisions through any number of
// parse-and-write round trips, whatever the size of their numbers.
TEST(ODBDocument, NumbersKeepTheirTextThroughRoundTrips) {
    const std::pair<const char*, json> cases[] = {
        {"2^63", json(uint64_t(1) << 63)},
        {"2^64 - 1", json(std::numeric_limits<uint64_t>::max())},
        {"int64 minimum", json(std::numeric_limits<int64_t>::min())},
        {"integral double above int64", json(1e19)},
        {"double beyond uint64", json(1e30)},
        {"fraction", json(0.1)},
    };
    for (const auto& [what, number] : cases) {
        SCOPED_TRACE(what);
        json document{{"_id", "n"}, {"n", number}};
        const auto text = ODBDatabase::jsonStringForObject(document);
        const auto revision = ODBLocalDatabase::nextRevisionStringForDocument(document);
        ASSERT_TRUE(text);
        json again = document;
        // Each trip starts from the result of the one before and is checked against the first text
        // and revision, so a number that drifts a little each time is caught as well as one that
        // changes at once.
        for (int trip = 0; trip < 3; ++trip) {
            again = ODBDatabase::objectFromSerializedData(*ODBDatabase::jsonStringForObject(again))
                        .value();
            EXPECT_EQ(ODBDatabase::jsonStringForObject(again), text);
            EXPECT_EQ(ODBLocalDatabase::nextRevisionStringForDocument(again), revision);
        }
        // nlohmann compares numbers of different kinds by value, so this holds even where an
        // integral double comes back as an integer. The checks of text and revision above are the
        // stricter ones.
        EXPECT_EQ(again["n"], number);
    }
    // Text from elsewhere: integers too large for 64 bits are doubles, and
    // stay the same double from then on.
    auto huge = ODBDatabase::objectFromSerializedData(R"({"n":123456789012345678901234567890})");
    ASSERT_TRUE(huge);
    auto hugeText = ODBDatabase::jsonStringForObject(*huge);
    EXPECT_EQ(ODBDatabase::jsonStringForObject(*ODBDatabase::objectFromSerializedData(*hugeText)),
              hugeText);
}

// Bare overrides nothing and can still be created, so the base operations are not pure virtual. A
// subclass that lacks one compiles, and the gap shows only when the operation is called and
// throws.
TEST(ODBDocument, AbstractDatabaseOperationsAreProgrammingErrors) {
    struct Bare : ODBDatabase {};
    auto db = std::make_shared<Bare>();
    try {
        db->documentCount();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "generic stub called");
    }
    EXPECT_THROW(db->documentWithID("x"), std::logic_error);
    EXPECT_THROW(db->resultForView("_all_docs", false), std::logic_error);
    EXPECT_THROW(db->updateDocument(json::object()), std::logic_error);
    EXPECT_THROW(db->deleteDocuments({}), std::logic_error);
}

}  // namespace
