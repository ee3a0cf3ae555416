/*
 * Compares encoder output with exact text for every padding length, NUL bytes and both
 * non-alphanumeric output characters.
 */
#include "platform/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, EncodesRFC4648VectorsAndHighBytes) {
    struct Case {
        // A std::string keeps its length, so the three NULs reach the encoder.
        std::string input;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xff\xfe\xfd", "//79"},  // bytes above 0x7F are not sign-extended
        {"\xfb\xff", "+/8="},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::base64Encode(c.input), c.expected) << c.input;
}

}  // namespace
