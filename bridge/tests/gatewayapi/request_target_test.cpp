/*
 * Pins down how a raw request target is taken apart. splitTarget cuts it into path and query
 * without decoding, percentDecode and formDecode then turn escapes into bytes, and firstQueryValue
 * does the splitting and decoding for a single key. Bad escapes and raw bytes pass through at each
 * stage instead of causing an error, so a later check can name the input as it was sent.
 */
#include <gtest/gtest.h>

#include "gatewayapi/request_target.hpp"

using namespace zembu::bridge;

// The fragment goes first, so the question mark in /a#frag?host=x starts no query. An absolute
// target loses its scheme and authority, and its path is empty when nothing follows the port.
TEST(RequestTarget, SplitsAtFirstQuestionMarkAndDropsFragment) {
    struct Row {
        std::string target, path, query;
    } rows[] = {
        {"/v1/pty?host=devbox&cols=80", "/v1/pty", "host=devbox&cols=80"},
        {"/v1/pty", "/v1/pty", ""},
        {"/v1/pty?", "/v1/pty", ""},
        {"/a?b?c=d", "/a", "b?c=d"},
        {"/a#frag?host=x", "/a", ""},
        {"/a?host=x#frag", "/a", "host=x"},
        {"/gateway/v1/pty?host=x|y", "/gateway/v1/pty", "host=x|y"},
        {"/a[b]{c}|d^e`f?q=[1]{2}^`", "/a[b]{c}|d^e`f", "q=[1]{2}^`"},
        {"/100%?q=%zz%", "/100%", "q=%zz%"},
        {"/h\xff/x?\xfe", "/h\xff/x", "\xfe"},
        {"http://127.0.0.1:9/hosts/devbox/v?x=1", "/hosts/devbox/v", "x=1"},
        {"http://127.0.0.1:9?x=1", "", "x=1"},
        {"http://127.0.0.1:9", "", ""},
        {"*", "*", ""},
        {"", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.target);
        auto parts = splitTarget(r.target);
        EXPECT_EQ(parts.path, r.path);
        EXPECT_EQ(parts.query, r.query);
    }
}

// The two decoders differ only in the plus sign, which formDecode alone turns into a space.
// Decoding is a single pass: in %4%41 the first percent sign lacks two hex digits and stays, then
// %41 gives A, and the resulting %4A is not decoded again.
TEST(RequestTarget, DecodingKeepsBadEscapesLiteral) {
    struct Row {
        std::string in, path, form;
    } rows[] = {
        {"/hosts/dev%20box/x", "/hosts/dev box/x", "/hosts/dev box/x"},
        {"%41%62%2f", "Ab/", "Ab/"},
        {"%zz", "%zz", "%zz"},
        {"%", "%", "%"},
        {"%4", "%4", "%4"},
        {"100%", "100%", "100%"},
        {"%%41", "%A", "%A"},
        {"%4%41", "%4A", "%4A"},
        {"%ff%FF", "\xff\xff", "\xff\xff"},
        {"a+b%2B", "a+b+", "a b+"},
        {"x|y[]{}^`", "x|y[]{}^`", "x|y[]{}^`"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(percentDecode(r.in), r.path);
        EXPECT_EQ(formDecode(r.in), r.form);
    }
}

// The first match wins even if its value is empty. Keys are decoded before they are compared, so
// ho%73t finds host, and only the first = separates, so host=a=b gives a=b.
TEST(RequestTarget, FirstQueryValue) {
    struct Row {
        std::string query, key;
        std::optional<std::string> value;
    } rows[] = {
        {"host=devbox&cols=80", "host", "devbox"},
        {"cols=80&host=devbox", "host", "devbox"},
        {"host=&host=devbox", "host", ""},
        {"host", "host", ""},
        {"cols=80", "host", std::nullopt},
        {"", "host", std::nullopt},
        {"&&host=a&", "host", "a"},
        {"ho%73t=a+b%2Bc", "host", "a b+c"},
        {"host=x|y", "host", "x|y"},
        {"host=%zz&pane=%", "host", "%zz"},
        {"host=%zz&pane=%", "pane", "%"},
        {"host=a=b", "host", "a=b"},
        {"hostx=a&xhost=b", "host", std::nullopt},
        {"host=%E2%82%AC", "host", "\xe2\x82\xac"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.query + " / " + r.key);
        // Compares optionals, so a key that is absent and a key without a value count as different
        // results.
        EXPECT_EQ(firstQueryValue(r.query, r.key), r.value);
    }
}
