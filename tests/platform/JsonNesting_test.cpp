#include "platform/JsonNesting.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonValueCount, BoundsTheValuesAParseWouldMake) {
    struct Case {
        std::string text;
        size_t limit;
        bool more;
    };
    std::string manyObjects = "[{}";
    for (int i = 1; i < 1000; ++i) manyObjects += ",{}";
    manyObjects += "]";
    const Case cases[] = {
        {"{}", 1, false},
        {"[1,2,3]", 4, false},  // the array and its three numbers
        {"[1,2,3]", 3, true},
        {R"({"a":1,"b":[2,{"c":null}]})", 7, false},
        {R"({"a":1,"b":[2,{"c":null}]})", 5, true},
        // Separators inside strings, escaped quotes included, make nothing.
        {R"(["a,b:[c",":::"])", 3, false},
        {R"(["\",[,,[\\",1])", 3, false},
        {R"(["\",[,,[\\",1])", 2, true},
        {manyObjects, 1001, false},  // the array and its thousand objects
        {manyObjects, 1000, true},
        {"", 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::jsonMakesMoreValuesThan(c.text, c.limit), c.more)
            << c.text.substr(0, 40) << " limit " << c.limit;
    }
}

}  // namespace
