#include "gatewayapi/json_encode.hpp"

#include <boost/json/serialize.hpp>

namespace zembu::bridge::gatewayapi {

namespace json = boost::json;

namespace {

void encodeString(std::string& out, json::string_view s) {
    // serialize() handles control characters and quotes; fix up the three
    // HTML-significant characters afterwards.
    std::string quoted = json::serialize(json::value(s));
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
        default: out += json::serialize(v);
    }
}

}  // namespace

std::string encodeJSON(const json::value& v) {
    std::string out;
    encode(out, v);
    return out;
}

}  // namespace zembu::bridge::gatewayapi
