/*
 * Fixes the JSON that the bridge writes and how tolerantly it reads. On the way out, records pass
 * through toJson and encodeJson, which must give valid JSON whatever bytes or numbers they hold.
 * On the way in, parseFirstValue picks the first value out of a body and the decode functions turn
 * it into a record, or into an empty optional if a member has the wrong type. Terminal messages
 * and error bodies are decoded straight from text.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>

#include "gatewayapi/json_encode.hpp"
#include "gatewayapi/wire.hpp"

using namespace zembu::bridge::gatewayapi;
namespace json = boost::json;

TEST(Encode, EscapesHtmlCharactersAndKeepsUtf8) {
    json::object o;
    o["error"] = "a <b> & c — ünïcode \"q\"\n";
    EXPECT_EQ(encodeJson(o), R"({"error":"a \u003cb\u003e \u0026 c — ünïcode \"q\"\n"})");
}

// A sequence that starts out valid and is cut short gives one replacement, so E2 82 becomes a
// single U+FFFD. Bytes that cannot belong to a valid sequence are replaced one by one, so the
// surrogate ED A0 80 becomes three.
TEST(Encode, InvalidUtf8BecomesReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Row {
        std::string in, text;
    } rows[] = {
        {"invalid ssh host \xFF", "invalid ssh host " + fffd},
        {"a\xC0\x80" "b", "a" + fffd + fffd + "b"},  // overlong NUL
        {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate D800
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
        {"\xE2\x82x", fffd + "x"},  // cut short
        {"\xE2\x82", fffd},  // cut short at the end
        {"\xF0\x9F\x98", fffd},
        {"\x80\xBF", fffd + fffd},  // stray continuations
        {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9", "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9"},  // valid stays raw
        {"<\xFE>", "<" + fffd + ">"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.in));
        json::object o;
        o["error"] = r.in;
        // Member names need the same repair as values, so one with an invalid byte goes along in
        // every row.
        o["k\xFF"] = 1;
        const std::string text = encodeJson(o);
        boost::system::error_code ec;
        auto v = json::parse(text, ec);
        ASSERT_FALSE(ec) << text;
        EXPECT_EQ(std::string(v.at("error").as_string()), r.text);
        EXPECT_TRUE(v.as_object().contains("k" + fffd)) << text;
    }
}

TEST(Encode, NumbersStayValidJson) {
    // A number too large for a double reads as infinity; it must not come out as "Infinity".
    boost::system::error_code ec;
    const json::value v = json::parse("[888e8888,-1e400,1.5,-0.0,12345678901234567890,-3]", ec);
    ASSERT_FALSE(ec);
    const std::string text = encodeJson(v);
    // Both overflowing numbers become null, as JSON has no infinity. 12345678901234567890 is above
    // the signed 64-bit range but fits the unsigned one, so it must stay exact and not be rounded
    // through a double. Negative zero keeps its sign.
    EXPECT_EQ(text, "[null,null,1.5E0,-0E0,12345678901234567890,-3]");
    json::parse(text, ec);
    EXPECT_FALSE(ec) << text;
    json::object o;
    o["nan"] = std::nan("");
    EXPECT_EQ(encodeJson(o), R"({"nan":null})");
}

// A pid of 0 and an empty name are left out, but an empty list of forwards is still written as [],
// so a reader can rely on the member being there. Comparing whole strings also fixes the order of
// the members.
TEST(Encode, RecordsOmitZeroMembersInDeclarationOrder) {
    EXPECT_EQ(encodeJson(toJson(HostForwards{})), R"({"forwards":[]})");
    EXPECT_EQ(encodeJson(toJson(HostForward{"devbox", 8080, 0, ""})), R"({"host":"devbox","port":8080})");
    EXPECT_EQ(encodeJson(toJson(HostForward{"devbox", 8080, 42, "Dev"})),
              R"({"host":"devbox","port":8080,"pid":42,"name":"Dev"})");
    EXPECT_EQ(encodeJson(toJson(MuxBinary{"linux", "/usr/bin/tmux"})), R"({"os":"linux","path":"/usr/bin/tmux"})");
    EXPECT_EQ(encodeJson(addressLine("[::1]:4000")), R"({"address":"[::1]:4000"})");
    PtyClientMessage m;
    m.type = "ack";
    m.bytes = 5;
    EXPECT_EQ(encodeJson(toJson(m)), R"({"type":"ack","bytes":5})");
}

TEST(Decode, ForwardRequests) {
    struct Case {
        const char* body;
        bool valid;
        std::string host;
        std::vector<std::int64_t> ports;
    };
    // Member names match regardless of case, unknown members are ignored, and a null or absent
    // list of ports reads as empty. Numbers have to be written as integers: 1e3 is refused
    // although its value is whole.
    const Case cases[] = {
        {R"({"host":"devbox","ports":[22,80]})", true, "devbox", {22, 80}},
        {R"({"HOST":"devbox","Ports":[22]})", true, "devbox", {22}},
        {R"({"host":"devbox","ports":null})", true, "devbox", {}},
        {R"({"host":"devbox","extra":{"x":1}})", true, "devbox", {}},
        {R"({"host":"devbox","ports":["22"]})", false, "", {}},
        {R"({"host":"devbox","ports":[22.5]})", false, "", {}},
        {R"({"host":"devbox","ports":[1e3]})", false, "", {}},
        {R"({"host":5})", false, "", {}},
        {R"([1,2])", false, "", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto v = parseFirstValue(c.body);
        ASSERT_TRUE(v);
        auto r = decodeHostForwardRequest(*v);
        ASSERT_EQ(r.has_value(), c.valid);
        // A refused request holds no value, so reading r below would be undefined.
        if (!c.valid) continue;
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->ports, c.ports);
    }
}

TEST(Decode, UnforwardPortMustBeANumber) {
    auto v = parseFirstValue(R"({"host":"devbox","port":"22"})");
    ASSERT_TRUE(v);
    EXPECT_FALSE(decodeHostUnforwardRequest(*v));
    v = parseFirstValue(R"({"pid":7,"port":22})");
    auto r = decodeHostUnforwardRequest(*v);
    // The host is absent here and decoding still succeeds; whether a request names enough to act
    // on is not decided at this stage.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pid, 7);
    EXPECT_EQ(r->port, 22);
}

// Text after the first complete value is ignored, garbage included. The limit concerns the value
// and not the whole input: a string of 2 MiB does not end in time and fails, while a value of 7
// bytes followed by 2 MiB of spaces is accepted.
TEST(Decode, FirstValueOnlyWithinLimit) {
    EXPECT_TRUE(parseFirstValue(R"({"a":1} trailing garbage {)"));
    EXPECT_TRUE(parseFirstValue("  {\"a\":1}\n{\"b\":2}"));
    EXPECT_FALSE(parseFirstValue("{\"a\":"));
    EXPECT_FALSE(parseFirstValue("not json"));
    EXPECT_FALSE(parseFirstValue(""));
    std::string big = "{\"a\":\"" + std::string(2 << 20, 'x') + "\"}";
    EXPECT_FALSE(parseFirstValue(big));
    std::string padded = "{\"a\":1}" + std::string(2 << 20, ' ');
    EXPECT_TRUE(parseFirstValue(padded));
}

TEST(Decode, PtyMessages) {
    auto m = decodePtyClientMessage(R"({"type":"resize","cols":80,"rows":24})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "resize");
    EXPECT_EQ(m->cols, 80);
    EXPECT_EQ(m->rows, 24);
    m = decodePtyClientMessage(R"({"Type":"ack","BYTES":-5})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bytes, -5);
    // Stricter than parseFirstValue: a message has to be exactly one value, so a second object
    // behind the first makes the whole message invalid.
    EXPECT_FALSE(decodePtyClientMessage(R"({"type":"input","data":"x"} {"type":"ack"})"));
    EXPECT_FALSE(decodePtyClientMessage("input"));
    EXPECT_FALSE(decodePtyClientMessage(R"({"type":"resize","cols":"80"})"));
}

// Does not report failure separately: a body that is not JSON and an error member that is not a
// string both give an empty text, so a caller has to treat that as no message.
TEST(Decode, ErrorBody) {
    EXPECT_EQ(decodeErrorBody(R"({"error":"herdr is missing"})"), "herdr is missing");
    EXPECT_EQ(decodeErrorBody(R"({"Error":"x"})"), "x");
    EXPECT_EQ(decodeErrorBody("<html>"), "");
    EXPECT_EQ(decodeErrorBody(R"({"error":5})"), "");
}
