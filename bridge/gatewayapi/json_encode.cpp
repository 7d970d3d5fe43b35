#include "gatewayapi/json_encode.hpp"

#include <boost/json/serialize.hpp>
#include <cmath>

namespace zembu::bridge::gatewayapi {

namespace json = boost::json;

namespace {

// Length of the valid UTF-8 sequence at the front of `s`, or of its longest
// prefix that could start one (at least 1) when it is invalid.
std::size_t utf8Prefix(std::string_view s, bool& valid) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    valid = true;
    if (lead < 0x80) return 1;
    // Continuation bytes needed, and the range of the second byte (narrower
    // after E0, ED, F0 and F4 to rule out overlong forms, surrogates and
    // code points past U+10FFFF).
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    }
    std::size_t i = 1;
    for (; i <= need && i < s.size(); ++i) {
        const bool second = i == 1;
        if (b(i) < (second ? lo : 0x80) || b(i) > (second ? hi : 0xBF)) break;
    }
    valid = need > 0 && i == need + 1;
    return i;
}

// The text as valid UTF-8: each ill-formed part becomes U+FFFD, as a decoder
// that turns bytes into text would do (a raw 0xFF in a path must not break the
// JSON of an error body that quotes it).
std::string validUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        bool valid = false;
        const std::size_t n = utf8Prefix(s, valid);
        if (valid) out.append(s.substr(0, n));
        else out += "\xEF\xBF\xBD";
        s.remove_prefix(n);
    }
    return out;
}

void encodeString(std::string& out, json::string_view s) {
    // serialize() handles control characters and quotes; fix up the three
    // HTML-significant characters afterwards.
    std::string quoted = json::serialize(json::value(validUtf8(s)));
    for (char c : quoted) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
}

void encode(std::string& out, const json::value& v) {
    switch (v.kind()) {
        case json::kind::string: encodeString(out, v.get_string()); break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (auto& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                encode(out, e);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (auto& member : v.get_object()) {
                auto* kv = &member;
                if (!first) out += ',';
                first = false;
                encodeString(out, kv->key());
                out += ':';
                encode(out, kv->value());
            }
            out += '}';
            break;
        }
        case json::kind::double_:
            // serialize() writes these as Infinity and NaN, which no JSON
            // reader takes; null is what a browser's JSON.stringify writes.
            if (!std::isfinite(v.get_double())) out += "null";
            else out += json::serialize(v);
            break;
        default: out += json::serialize(v);
    }
}

}  // namespace

std::string encodeJson(const json::value& v) {
    std::string out;
    encode(out, v);
    return out;
}

}  // namespace zembu::bridge::gatewayapi
