/*
 * Checks trimming and word splitting on ASCII white space, and UTF-8 validation. nextWord takes
 * words off the front of the view it is given, so repeated calls walk through a text.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembu {
namespace {

TEST(Text, TrimsAndSplitsOnAsciiWhiteSpace) {
    struct Row {
        std::string in;
        std::string trimmed;
        std::vector<std::string> words;
    } rows[] = {
        {"", "", {}},
        {" \t\r\n\f\v", "", {}},
        {"  GET  /x HTTP/1.1\r\n", "GET  /x HTTP/1.1", {"GET", "/x", "HTTP/1.1"}},
        {"HTTP/1.1\n200 OK", "HTTP/1.1\n200 OK", {"HTTP/1.1", "200", "OK"}},
        // Only ASCII white space counts; a no-break space is a word byte.
        {"\xC2\xA0x", "\xC2\xA0x", {"\xC2\xA0x"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(trimSpace(r.in), r.trimmed);
        std::vector<std::string> words;
        std::string_view rest = r.in;
        // An empty word marks the end. `GET  /x HTTP/1.1` gives three words, as the double space
        // makes no empty one between them.
        for (std::string_view w = nextWord(rest); !w.empty(); w = nextWord(rest)) words.emplace_back(w);
        EXPECT_EQ(words, r.words);
        EXPECT_TRUE(rest.empty());
    }
}

TEST(Text, ValidatesUtf8) {
    struct Row {
        std::string bytes;
        bool valid;
    } rows[] = {
        {"plain ascii", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xC3", false},               // cut short
        {"\xC0\xAF", false},           // overlong
        {"\xE0\x80\xAF", false},       // overlong, three bytes
        {"\xED\xA0\x80", false},       // surrogate
        {"\xF4\x90\x80\x80", false},   // past U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xE2\x28\xA1", false},       // bad continuation
        {"\xFF", false},
        {std::string("nul\0ok", 6), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bytes);
        // The byte pattern alone is not enough: ED A0 80 has the shape of a three-byte sequence
        // but stands for U+D800, a surrogate. NUL is valid; its row gives the length 6 because a
        // plain literal would end at the NUL.
        EXPECT_EQ(isValidUtf8(r.bytes), r.valid);
    }
}

}  // namespace
}  // namespace zembu
