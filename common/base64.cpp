/*
 * Converts between bytes and base64 text, three bytes to four characters at a time. The encoder
 * reads its alphabet directly, and the decoder uses a reverse table built from that same alphabet
 * at compile time. Decoding stops at the first fault and reports its position in the input,
 * counting skipped line breaks.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace zembu {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;

// Starts with every entry invalid, then gives the 64 alphabet characters their positions. '='
// stays invalid here because the decoder handles it before the lookup.
constexpr std::array<std::uint8_t, 256> decodeTable() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = invalid;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}
constexpr auto table = decodeTable();

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to unsigned char keep bytes above 127 from spreading their sign into the other
        // bits. "Man" gives the values 19, 22, 5 and 46, so "TWFu".
        const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        // The missing bytes count as zero bits: "M" becomes "TQ==" and "Ma" becomes "TWE=".
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Base64Decoded base64Decode(std::string_view text) {
    Base64Decoded out;
    out.bytes.reserve(text.size() / 4 * 3);
    std::uint8_t group[4];
    std::size_t filled = 0;
    std::size_t padding = 0;
    std::size_t groupStart = 0;
    auto fail = [&](std::size_t at) {
        out.error = "illegal base64 data at input byte " + std::to_string(at);
        return out;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') continue;
        if (filled == 0) groupStart = i;
        // padding is not reset after a group, so once a padded group is complete, anything but a
        // line break fails here.
        if (padding > 0 && filled == 0) return fail(i);  // data after the padded group
        if (c == '=') {
            // Padding fills the last one or two places of a group.
            if (filled < 2) return fail(i);
            ++padding;
            group[filled++] = 0;
        } else {
            const std::uint8_t v = table[static_cast<unsigned char>(c)];
            // A character after '=' within the group is refused too: "TQ=A" fails at byte 3.
            if (v == invalid || padding > 0) return fail(i);
            group[filled++] = v;
        }
        if (filled < 4) continue;
        const std::uint32_t bits = static_cast<std::uint32_t>(group[0]) << 18 | group[1] << 12 | group[2] << 6 | group[3];
        out.bytes += static_cast<char>(bits >> 16);
        // Each '=' takes one byte off the three: "TWE=" gives two and "TQ==" gives one.
        if (padding < 2) out.bytes += static_cast<char>((bits >> 8) & 0xFF);
        if (padding < 1) out.bytes += static_cast<char>(bits & 0xFF);
        filled = 0;
    }
    // An unfinished group is reported where it began, so "TWFuTQ" fails at byte 4, with "Man"
    // already in bytes.
    if (filled != 0) return fail(groupStart);
    return out;
}

}  // namespace zembu
