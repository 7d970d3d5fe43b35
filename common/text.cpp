/*
 * Decodes percent-escapes and form values, splits off words and checks UTF-8, all on raw bytes.
 * percentDecode and formDecode share one decoder and differ only in how they treat '+'. The
 * trimming and word functions return views into the caller's buffer, so that buffer must outlive
 * the results.
 */
#include "common/text.hpp"

namespace zembu {

namespace {

// Returns -1 for a non-digit, which decode uses as its validity test before doing any arithmetic.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+' && plusIsSpace) {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            // Skipping both digits keeps decoding to a single pass: "%2541" becomes "%41", not
            // "A".
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string percentDecode(std::string_view s) { return decode(s, false); }

std::string formDecode(std::string_view s) { return decode(s, true); }

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view nextWord(std::string_view& rest) {
    while (!rest.empty() && isAsciiSpace(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !isAsciiSpace(rest[end])) ++end;
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

bool isValidUtf8(std::string_view bytes) {
    auto s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The second byte's range rules out overlong forms, surrogates and
        // code points past U+10FFFF; later bytes are plain continuations.
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        // 0x80 to 0xBF cannot start a character, and 0xC0 and 0xC1 could only start overlong
        // forms.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // E0 A0 80 is U+0800, the first code point that needs three bytes.
            if (c == 0xE0) lo = 0xA0;
            // ED 9F BF is U+D7FF, the last code point before the surrogates.
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is ill-formed; this test also keeps the reads
        // below in bounds.
        if (i + len > n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace zembu
