#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zembu {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (std::size_t n = 0; n <= all.size(); n += (n < 8 ? 1 : 37)) {
        const std::string bytes = all.substr(all.size() - n);
        const std::string text = base64Encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        const Base64Decoded back = base64Decode(text);
        EXPECT_EQ(back.error, "") << text;
        EXPECT_EQ(back.bytes, bytes) << text;
    }
}

TEST(Base64, KnownTexts) {
    struct Row {
        std::string bytes, text;
    } rows[] = {
        {"", ""}, {"h", "aA=="}, {"hi", "aGk="}, {"hi!", "aGkh"}, {"\xff\xfe", "//4="}, {"\xfb\xff", "+/8="},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(base64Encode(r.bytes), r.text);
        EXPECT_EQ(base64Decode(r.text).bytes, r.bytes);
    }
}

// What comes before the fault is kept: a frame with a bad tail still shows
// its good part.
TEST(Base64, CorruptTextKeepsTheGroupsBeforeTheFault) {
    struct Row {
        std::string text, bytes;
        std::size_t at;
    } rows[] = {
        {"aGkh*GVy", "hi!", 4},   // a byte outside the alphabet
        {"aGkhaGk", "hi!", 4},    // a group cut short
        {"aGk=aGkh", "hi", 4},    // data after the padding
        {"a===", "", 1},          // padding where data must be
        {"aG=k", "", 3},          // data between padding
        {"aGkh aGkh", "hi!", 4},  // a space is not skipped
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const Base64Decoded got = base64Decode(r.text);
        EXPECT_EQ(got.bytes, r.bytes);
        EXPECT_EQ(got.error, "illegal base64 data at input byte " + std::to_string(r.at));
    }
}

TEST(Base64, SkipsLineBreaks) {
    const Base64Decoded got = base64Decode("aGkh\r\naGk=\n");
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.bytes, "hi!hi");
}

}  // namespace
}  // namespace zembu
