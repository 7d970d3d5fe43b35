/*
 * Converts between the gateway's records and Boost.JSON values. The decoders walk an object's
 * members, match each key against the fields they know and store the value through a typed reader;
 * the first reader that refuses a value stops the walk and the whole record is dropped. Text is
 * parsed first, either as one whole document or, where trailing bytes are tolerated, as the first
 * value found. In the other direction objects are built member by member, some fields being left
 * out when zero or empty.
 */
#include "gatewayapi/wire.hpp"

#include <boost/json.hpp>
#include <cstring>
#include <limits>
#include <strings.h>

namespace zembu::bridge::gatewayapi {

namespace json = boost::json;

namespace {

// The sizes are compared first because neither view need end in NUL; equal sizes keep strncasecmp
// within both.
bool sameKey(json::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool readString(const json::value& v, std::string& out) {
    // Null succeeds without touching `out`, so the record's default stays. Keys that differ only
    // in case are separate members, so {"port":5,"PORT":null} read through readInt in the same way
    // keeps 5.
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out.assign(v.get_string().data(), v.get_string().size());
    return true;
}

bool readInt(const json::value& v, std::int64_t& out) {
    if (v.is_null()) return true;
    if (v.is_int64()) {
        out = v.get_int64();
        return true;
    }
    // Boost.JSON's parser gives uint64 only to numbers above the int64 maximum, which are refused
    // here; a value built in code as unsigned passes when it fits.
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(v.get_uint64());
        return true;
    }
    return false;  // fractions, exponents and out-of-range numbers are not integers
}

// Unlike the scalar readers, null empties the list instead of leaving it alone. A wrong element
// returns false with `out` partly filled, which is harmless because the decoder then discards the
// record.
bool readIntList(const json::value& v, std::vector<std::int64_t>& out) {
    if (v.is_null()) {
        out.clear();
        return true;
    }
    if (!v.is_array()) return false;
    out.clear();
    for (auto& e : v.get_array()) {
        std::int64_t n = 0;
        // A null element keeps its place as zero: [80,null] gives 80 and 0, and the forward
        // handler later refuses 0 as a port.
        if (e.is_null()) {
            out.push_back(0);
            continue;
        }
        if (!readInt(e, n)) return false;
        out.push_back(n);
    }
    return true;
}

// Walks the members of `v` and hands each to `field`, which returns false on a type error.
template <class F>
bool eachMember(const json::value& v, F&& field) {
    if (!v.is_object()) return false;
    for (auto& kv : v.get_object())
        if (!field(kv.key(), kv.value())) return false;
    return true;
}

}  // namespace

json::value toJson(const HostForward& f) {
    json::object o;
    o["host"] = f.host;
    o["port"] = f.port;
    if (f.pid != 0) o["pid"] = f.pid;
    if (!f.name.empty()) o["name"] = f.name;
    return o;
}

json::value toJson(const HostForwards& f) {
    json::array a;
    for (auto& e : f.forwards) a.push_back(toJson(e));
    json::object o;
    o["forwards"] = std::move(a);
    return o;
}

json::value toJson(const OKResult& r) {
    json::object o;
    o["ok"] = r.ok;
    return o;
}

// Only `type` is written unconditionally. The fields left out are those at their default, so
// decodePtyClientMessage restores the same message from the result.
json::value toJson(const PtyClientMessage& m) {
    json::object o;
    o["type"] = m.type;
    if (!m.data.empty()) o["data"] = m.data;
    if (m.cols) o["cols"] = m.cols;
    if (m.rows) o["rows"] = m.rows;
    if (m.bytes) o["bytes"] = m.bytes;
    if (!m.direction.empty()) o["direction"] = m.direction;
    if (m.lines) o["lines"] = m.lines;
    if (!m.pane.empty()) o["pane"] = m.pane;
    return o;
}

json::value toJson(const MuxBinary& m) {
    json::object o;  // map-shaped: keys in ascending order
    o["os"] = m.os;
    o["path"] = m.path;
    return o;
}

json::value addressLine(std::string_view address) {
    json::object o;
    o["address"] = address;
    return o;
}

std::optional<HostForwardRequest> decodeHostForwardRequest(const json::value& v) {
    // Success means only that the types fit: {} decodes to an empty host and no ports, so ranges
    // and required members are for the caller to check.
    HostForwardRequest r;
    bool ok = eachMember(v, [&](json::string_view k, const json::value& val) {
        if (sameKey(k, "host")) return readString(val, r.host);
        if (sameKey(k, "ports")) return readIntList(val, r.ports);
        return true;
    });
    if (!ok) return std::nullopt;
    return r;
}

std::optional<HostUnforwardRequest> decodeHostUnforwardRequest(const json::value& v) {
    HostUnforwardRequest r;
    bool ok = eachMember(v, [&](json::string_view k, const json::value& val) {
        if (sameKey(k, "host")) return readString(val, r.host);
        if (sameKey(k, "port")) return readInt(val, r.port);
        if (sameKey(k, "pid")) return readInt(val, r.pid);
        return true;
    });
    if (!ok) return std::nullopt;
    return r;
}

std::optional<MuxBinary> decodeMuxBinary(const json::value& v) {
    MuxBinary r;
    bool ok = eachMember(v, [&](json::string_view k, const json::value& val) {
        if (sameKey(k, "os")) return readString(val, r.os);
        if (sameKey(k, "path")) return readString(val, r.path);
        return true;
    });
    if (!ok) return std::nullopt;
    return r;
}

std::optional<PtyClientMessage> decodePtyClientMessage(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) return std::nullopt;
    PtyClientMessage m;
    bool ok = eachMember(v, [&](json::string_view k, const json::value& val) {
        if (sameKey(k, "type")) return readString(val, m.type);
        if (sameKey(k, "data")) return readString(val, m.data);
        if (sameKey(k, "cols")) return readInt(val, m.cols);
        if (sameKey(k, "rows")) return readInt(val, m.rows);
        if (sameKey(k, "bytes")) return readInt(val, m.bytes);
        if (sameKey(k, "direction")) return readString(val, m.direction);
        if (sameKey(k, "lines")) return readInt(val, m.lines);
        if (sameKey(k, "pane")) return readString(val, m.pane);
        return true;
    });
    if (!ok) return std::nullopt;
    return m;
}

std::optional<HerdrControlRecord> decodeHerdrControlRecord(std::string_view text, std::string& error) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) {
        error = ec.message();
        return std::nullopt;
    }
    HerdrControlRecord r;
    std::string_view badKey;
    bool ok = eachMember(v, [&](json::string_view k, const json::value& val) {
        // Starts out true so that unknown keys are passed over without ending the walk.
        bool fits = true;
        if (sameKey(k, "type")) fits = readString(val, r.type);
        if (sameKey(k, "bytes")) fits = readString(val, r.bytes);
        if (sameKey(k, "reason")) fits = readString(val, r.reason);
        // This view points into `v`, which outlives the message built below.
        if (!fits) badKey = std::string_view(k.data(), k.size());
        return fits;
    });
    if (!ok) {
        // A non-object fails before the callback has run, so an empty `badKey` tells that case
        // from a member of the wrong type.
        error = badKey.empty() ? "not a JSON object" : "\"" + std::string(badKey) + "\" is not a string";
        return std::nullopt;
    }
    return r;
}

std::string decodeErrorBody(std::string_view text) {
    // Passing the text's own size as the limit means nothing is cut off, however long the body is.
    auto v = parseFirstValue(text, text.size());
    if (!v || !v->is_object()) return {};
    std::string out;
    for (auto& kv : v->get_object())
        if (sameKey(kv.key(), "error") && !readString(kv.value(), out)) return {};
    return out;
}

std::optional<json::value> parseFirstValue(std::string_view body, std::size_t limit) {
    if (body.size() > limit) body = body.substr(0, limit);
    json::stream_parser p;
    boost::system::error_code ec;
    std::size_t used = 0;
    // The parser reports done once a value has closed, so for {"a":1}xyz the loop ends without
    // judging the rest.
    while (used < body.size() && !p.done()) {
        used += p.write_some(body.data() + used, body.size() - used, ec);
        if (ec) return std::nullopt;
    }
    // A number has no closing character, so after "42" the parser still waits for more digits.
    // Finishing tells it that the input has ended: "42" becomes complete, while an empty body or a
    // cut-off {"a":1 gives an error.
    if (!p.done()) {
        // A bare number at the very end may still be complete.
        p.finish(ec);
        if (ec || !p.done()) return std::nullopt;
    }
    return p.release();
}

}  // namespace zembu::bridge::gatewayapi
