// The structure check of binary property lists: hostile lists (shared
// references that fan out, in objects or in bytes, cycles, references and
// offsets out of range, a damaged trailer, deep nesting) are refused before
// libplist sees them, and lists as writers make them are still read.
#include "platform/BinaryPlistCheck.h"

#include <gtest/gtest.h>

#include "platform/Plist.h"
#include "support/BinaryPlistBuilder.h"
#include "support/TestSupport.h"

namespace {

using wntest::BinaryPlistBuilder;

std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Written by Python's plistlib: a playback report as a device sends it,
// and a dictionary with a UTF-16 string, data, a date, integers, a real, a
// boolean.
const std::string kPlaybackReport = fromHex(
    "62706c6973743030d601020304050607080c0d0e0f586475726174696f6e5f10106c6f6164656454696d6552616e"
    "67657358706f736974696f6e54726174655b7265616479546f506c61795f10127365656b61626c6554696d655261"
    "6e676573234008000000000000a109d2010a070b557374617274230000000000000000233ff4000000000000233f"
    "f000000000000009a110d2010a070b08151e313a3f4b60696b70767f889192940000000000000101000000000000"
    "001100000000000000000000000000000099");
const std::string kMixedTypes = fromHex(
    "62706c6973743030d60102030405060708090e0f10536269675464617461546c697374546e616d65536e65675477"
    "68656e13000001000000000043000102a40a0b0c0d100151780823400400000000000067004b00fc006300680065"
    "0020266b13fffffffffffffffb3341c1deca928000000815191e23282c313a3e434547485160690000000000000101"
    "000000000000001100000000000000000000000000000072");

using Shared = BinaryPlistBuilder::Shared;

std::string fanOut(int levels, int n) { return BinaryPlistBuilder::fanOut(levels, n); }
std::string nested(int levels) { return BinaryPlistBuilder::nested(levels); }

// Two small objects: an array holding an integer.
BinaryPlistBuilder arrayOfInteger() {
    BinaryPlistBuilder b;
    b.addArray({1});
    b.addInteger(3);
    return b;
}

struct Hostile {
    const char* name;
    std::string bytes;
    const char* why;
};
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

std::vector<Hostile> hostileLists() {
    std::vector<Hostile> cases;
    cases.push_back({"fan_out_explodes", fanOut(10, 8), "expand too far"});
    cases.push_back({"fan_out_just_over_the_budget", fanOut(2, 300), "expand too far"});
    // A 70 kB list that libplist would make 1 GB of, and a 1 MB one (within
    // a device's reply cap) that would ask for 240 GB.
    cases.push_back({"one_string_20000_times", BinaryPlistBuilder::sharedObject(20000, 50000),
                     "too many bytes"});
    cases.push_back({"one_string_400000_times_in_a_megabyte",
                     BinaryPlistBuilder::sharedObject(400000, 600000), "too many bytes"});
    cases.push_back({"one_data_object_20000_times",
                     BinaryPlistBuilder::sharedObject(20000, 50000, Shared::data),
                     "too many bytes"});
    cases.push_back({"one_utf16_string_20000_times",
                     BinaryPlistBuilder::sharedObject(20000, 25000, Shared::utf16),
                     "too many bytes"});
    cases.push_back(
        {"one_key_20000_times", BinaryPlistBuilder::sharedKey(20000, 50000), "too many bytes"});
    {
        // The bytes multiply through a shared container too: 100 references
        // to an array of 100 references to one 2000-byte string, 20 MB.
        BinaryPlistBuilder b;
        uint64_t text = b.addString(std::string(2000, 't'));
        uint64_t inner = b.addArray(std::vector<uint64_t>(100, text));
        b.top = b.addArray(std::vector<uint64_t>(100, inner));
        cases.push_back({"shared_string_in_a_shared_array", b.bytes(), "too many bytes"});
    }
    cases.push_back({"cycle_of_two_arrays", BinaryPlistBuilder::cycle(), "cycle"});
    {
        BinaryPlistBuilder b;
        b.addString("k");
        b.addDict({0}, {1});
        b.top = 1;
        cases.push_back({"dictionary_holding_itself", b.bytes(), "cycle"});
    }
    cases.push_back({"nested_100000_deep", nested(100000), "too deep"});
    cases.push_back({"nested_65_deep", nested(65), "too deep"});
    {
        // 63 levels below object 0, which the top holds at depth 1 (fine)
        // and again at depth 2 (one level too deep).
        BinaryPlistBuilder b;
        for (int i = 0; i < 63; ++i) b.addArray({uint64_t(i + 1)});
        b.addInteger(1);
        b.addArray({0, 65});
        b.addArray({0});
        b.top = 64;
        cases.push_back({"shared_subtree_reached_deeper", b.bytes(), "too deep"});
    }
    {
        BinaryPlistBuilder b;
        b.addArray({0x7F});
        cases.push_back({"reference_out_of_range", b.bytes(), "reference out of range"});
    }
    {
        auto b = arrayOfInteger();
        b.editOffsets = [](std::vector<uint64_t>& o) { o[1] = 250; };
        cases.push_back({"offset_past_the_objects", b.bytes(), "offset out of range"});
    }
    {
        auto b = arrayOfInteger();
        b.editOffsets = [](std::vector<uint64_t>& o) { o[1] = 3; };
        cases.push_back({"offset_into_the_header", b.bytes(), "offset out of range"});
    }
    {
        auto b = arrayOfInteger();
        b.objectCount = 0x7FFFFFFFFFFFull;
        cases.push_back({"object_count_beyond_the_table", b.bytes(), "beyond the table"});
    }
    {
        auto b = arrayOfInteger();
        b.objectCount = 0;
        cases.push_back({"no_objects", b.bytes(), "no objects"});
    }
    {
        auto b = arrayOfInteger();
        b.topObject = 2;
        cases.push_back({"top_object_out_of_range", b.bytes(), "top object"});
    }
    {
        auto b = arrayOfInteger();
        b.offsetTableOffset = 0xFFFFFFFFFFFFFFF0ull;
        cases.push_back({"offset_table_out_of_range", b.bytes(), "offset table"});
    }
    {
        auto b = arrayOfInteger();
        b.offsetSize = 0;
        cases.push_back({"offset_size_zero", b.bytes(), "size out of range"});
    }
    {
        BinaryPlistBuilder b;
        b.add(BinaryPlistBuilder::marker(0x5, 0x7FFFFFFFull) + "abc");
        cases.push_back({"string_longer_than_the_file", b.bytes(), "beyond the objects"});
    }
    {
        BinaryPlistBuilder b;
        b.add(BinaryPlistBuilder::marker(0xA, uint64_t(1) << 62));
        cases.push_back({"array_count_overflowing", b.bytes(), "beyond the objects"});
    }
    {
        BinaryPlistBuilder b;
        b.addDict({1}, {1});
        b.addInteger(3);
        cases.push_back({"dictionary_key_not_a_string", b.bytes(), "key not a string"});
    }
    {
        BinaryPlistBuilder b;
        b.addArray({1});
        b.add("\x17");  // a 128-byte integer
        cases.push_back({"integer_too_wide", b.bytes(), "integer too wide"});
    }
    {
        BinaryPlistBuilder b;
        b.addArray({1, 2});
        b.addString("ok");
        b.addString(std::string("a\0b", 3));
        cases.push_back({"string_holding_a_nul", b.bytes(), "NUL"});
    }
    {
        BinaryPlistBuilder b;
        b.addArray({1});
        b.add(std::string("\x62\x00\x41\x00\x00", 5));  // UTF-16 "A" and U+0000
        cases.push_back({"utf16_string_holding_a_nul", b.bytes(), "NUL"});
    }
    {
        BinaryPlistBuilder b;
        b.addArray({1});
        b.add("\x70");
        cases.push_back({"unknown_object_type", b.bytes(), "unknown object type"});
    }
    {
        auto bytes = arrayOfInteger().bytes();
        bytes[7] = '1';
        cases.push_back({"another_version", bytes, "header"});
    }
    cases.push_back({"too_short", "bplist00", "too short"});
    return cases;
}

class BinaryPlistHostile : public ::testing::TestWithParam<Hostile> {};

TEST_P(BinaryPlistHostile, IsRefusedWithItsReasonAndNotRead) {
    const auto& c = GetParam();
    EXPECT_NE(platform::binaryPlistRefusal(c.bytes).find(c.why), std::string::npos)
        << platform::binaryPlistRefusal(c.bytes);
    EXPECT_FALSE(platform::plistToJson(c.bytes));
}

INSTANTIATE_TEST_SUITE_P(Cases, BinaryPlistHostile, ::testing::ValuesIn(hostileLists()),
                         [](const auto& info) { return std::string(info.param.name); });

struct Valid {
    const char* name;
    std::string bytes;
    nlohmann::json expected;
};
void PrintTo(const Valid& v, std::ostream* os) { *os << v.name; }

std::vector<Valid> validLists() {
    using nlohmann::json;
    std::vector<Valid> cases;
    json range = {{"start", 0.0}, {"duration", 3.0}};
    cases.push_back({"playback_report",
                     kPlaybackReport,
                     {{"readyToPlay", true},
                      {"duration", 3.0},
                      {"position", 1.25},
                      {"rate", 1.0},
                      {"loadedTimeRanges", {range}},
                      {"seekableTimeRanges", {range}}}});
    cases.push_back({"mixed_types",
                     kMixedTypes,
                     {{"big", int64_t(1) << 40},
                      {"data", "AAEC"},
                      {"list", {1, "x", false, 2.5}},
                      {"name",
                       "K\xc3\xbc"
                       "che \xe2\x99\xab"},
                      {"neg", -5},
                      {"when", 1577934245.0}}});
    {
        // Many dictionaries sharing their key and value strings, as writers
        // share equal scalars: one object per reference, nothing extra.
        BinaryPlistBuilder b(2);
        uint64_t key = b.addString("title");
        uint64_t value = b.addString("same");
        std::vector<uint64_t> rows;
        for (int i = 0; i < 3000; ++i) rows.push_back(b.addDict({key}, {value}));
        b.top = b.addArray(rows);
        cases.push_back(
            {"shared_strings", b.bytes(), json(std::vector<json>(3000, {{"title", "same"}}))});
    }
    cases.push_back({"shared_string_within_the_byte_budget",
                     BinaryPlistBuilder::sharedObject(1000, 1000),
                     json(std::vector<std::string>(1000, std::string(1000, 's')))});
    cases.push_back({"shared_container_within_the_budget", fanOut(2, 200),
                     json(std::vector<json>(200, std::vector<int>(200, 1)))});
    {
        json inner = 7;
        for (int i = 0; i < 64; ++i) inner = json::array({inner});
        cases.push_back({"nested_64_deep", nested(64), inner});
    }
    return cases;
}

class BinaryPlistValid : public ::testing::TestWithParam<Valid> {};

TEST_P(BinaryPlistValid, PassesAndIsRead) {
    const auto& c = GetParam();
    EXPECT_EQ(platform::binaryPlistRefusal(c.bytes), "");
    auto read = platform::plistToJson(c.bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BinaryPlistValid, ::testing::ValuesIn(validLists()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BinaryPlistLimits, DepthAndExpansionFollowTheLimitsGiven) {
    platform::BinaryPlistLimits shallow;
    shallow.maxDepth = 3;
    EXPECT_EQ(platform::binaryPlistRefusal(nested(3), shallow), "");
    EXPECT_EQ(platform::binaryPlistRefusal(nested(4), shallow), "nested too deep");
    // 2 levels of 20: 1 + 20 + 400 objects from 40 references.
    platform::BinaryPlistLimits tight;
    tight.extraExpandedObjects = 380;
    EXPECT_EQ(platform::binaryPlistRefusal(fanOut(2, 20), tight), "");
    tight.extraExpandedObjects = 379;
    EXPECT_EQ(platform::binaryPlistRefusal(fanOut(2, 20), tight),
              "shared references expand too far");
}

// The bytes an expansion makes, counted as the text each copy becomes: a
// list passes with exactly that many bytes allowed and is refused with one
// fewer.
TEST(BinaryPlistLimits, ExpandedBytesAreCountedAtEveryReferenceAsTheTextMade) {
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t expandedBytes;
    };
    BinaryPlistBuilder nested(1);
    uint64_t text = nested.addString(std::string(7, 't'));
    uint64_t inner = nested.addArray(std::vector<uint64_t>(5, text));
    nested.top = nested.addArray(std::vector<uint64_t>(3, inner));
    BinaryPlistBuilder keyAndValue;
    uint64_t key = keyAndValue.addString("name");  // a key and a value: counted twice
    keyAndValue.top = keyAndValue.addDict({key}, {key});
    const Case cases[] = {
        {"ascii_string", BinaryPlistBuilder::sharedObject(10, 100), 1000},
        {"data_as_base64", BinaryPlistBuilder::sharedObject(10, 4, Shared::data), 10 * 8},
        {"utf16_as_utf8", BinaryPlistBuilder::sharedObject(10, 3, Shared::utf16), 10 * 9},
        {"key", BinaryPlistBuilder::sharedKey(10, 20), 200},
        {"through_a_shared_array", nested.bytes(), 3 * 5 * 7},
        {"key_and_value", keyAndValue.bytes(), 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::BinaryPlistLimits limits;
        limits.maxExpandedBytes = c.expandedBytes;
        EXPECT_EQ(platform::binaryPlistRefusal(c.bytes, limits), "");
        EXPECT_TRUE(platform::plistToJson(c.bytes, limits));
        limits.maxExpandedBytes = c.expandedBytes - 1;
        EXPECT_EQ(platform::binaryPlistRefusal(c.bytes, limits),
                  "shared references expand to too many bytes");
        EXPECT_FALSE(platform::plistToJson(c.bytes, limits));
    }
}

// A file may grow as far as its own size allows within its cap (a library
// file may be large; a device's reply is not): a 20 kB list expanding to
// 2 MB is refused under a 64 kB file cap and under a 256 kB one, and the
// same list expanding to 200 kB is read.
TEST(BinaryPlistLimits, FilesAreBoundedByTheirOwnCap) {
    wntest::TempDir dir;
    std::string path = dir.file("shared.plist");
    wntest::writeFile(path, BinaryPlistBuilder::sharedObject(100, 20000));
    EXPECT_FALSE(platform::readPlistFile(path, 64 << 10));
    EXPECT_FALSE(platform::readPlistFile(path, 256 << 10));
    wntest::writeFile(path, BinaryPlistBuilder::sharedObject(10, 20000));
    auto read = platform::readPlistFile(path, 256 << 10);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 10u);
}

}  // namespace
