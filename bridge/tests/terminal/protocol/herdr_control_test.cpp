/*
 * Checks, without starting a process or a connection, the conversions between the bridge's pane
 * stream and herdr's control protocol. The way out is covered by the pane name check, the argument
 * list that opens a control session, and the record line made from a client message. The way back
 * is covered by parsing a line from herdr into terminal bytes, a closing reason or an error. The
 * tests share no state, so they run in any order.
 */
#include "terminal/protocol/herdr_control.hpp"

#include <gtest/gtest.h>

namespace zembu::bridge {
namespace {

using gatewayapi::PtyClientMessage;

TEST(HerdrControl, PaneNames) {
    for (const char* ok : {"3", "w1:p2", "a.b-c_d", "Z"}) EXPECT_TRUE(validHerdrPaneName(ok)) << ok;
    // 128 bytes is the longest name accepted; the list below holds the 129-byte one that is
    // refused.
    EXPECT_TRUE(validHerdrPaneName(std::string(128, 'p')));
    // The last entry gives its length because a plain literal would stop at the NUL and test just
    // "a", a valid name.
    for (const std::string& bad : std::vector<std::string>{"", "a b", "a/b", "a'b", "a;b", "%1", "\xC3\xA9", std::string(129, 'p'), std::string("a\0b", 3)})
        EXPECT_FALSE(validHerdrPaneName(bad)) << bad;
}

TEST(HerdrControl, Arguments) {
    using V = std::vector<std::string>;
    EXPECT_EQ(herdrControlArgs("work", "3", 120, 32),
              (V{"--session", "work", "terminal", "session", "control", "3", "--takeover", "--cols", "120", "--rows",
                 "32"}));
    // An empty session leaves out the flag together with its value, so herdr never gets
    // "--session" followed by an empty argument.
    EXPECT_EQ(herdrControlArgs("", "w1:p2", 80, 24),
              (V{"terminal", "session", "control", "w1:p2", "--takeover", "--cols", "80", "--rows", "24"}));
}

TEST(HerdrControl, ClientMessagesBecomeRecordLines) {
    struct Row {
        PtyClientMessage msg;
        // The whole line with its closing newline, or nullopt when the message must send nothing.
        // Limits are tested on both sides: 500 columns pass and 501 do not, 1000 scroll lines pass
        // and 1001 do not.
        std::optional<std::string> line;
    } rows[] = {
        {{.type = "input", .data = "hi"}, R"({"bytes":"aGk=","type":"terminal.input"})"
                                          "\n"},
        // Bytes of any value, a JSON-looking text included, travel as base64.
        {{.type = "input", .data = "\"}\n\xff"}, R"({"bytes":"In0K/w==","type":"terminal.input"})"
                                                 "\n"},
        {{.type = "input"}, std::nullopt},
        {{.type = "resize", .cols = 80, .rows = 24}, R"({"cols":80,"rows":24,"type":"terminal.resize"})"
                                                     "\n"},
        {{.type = "resize", .cols = 500, .rows = 200}, R"({"cols":500,"rows":200,"type":"terminal.resize"})"
                                                       "\n"},
        {{.type = "resize", .cols = 501, .rows = 24}, std::nullopt},
        {{.type = "resize", .cols = 80, .rows = 0}, std::nullopt},
        {{.type = "resize", .cols = 80, .rows = 201}, std::nullopt},
        {{.type = "scroll", .direction = "up", .lines = 3}, R"({"direction":"up","lines":3,"type":"terminal.scroll"})"
                                                            "\n"},
        {{.type = "scroll", .direction = "down", .lines = 1000},
         R"({"direction":"down","lines":1000,"type":"terminal.scroll"})"
         "\n"},
        {{.type = "scroll", .direction = "up", .lines = 0}, std::nullopt},
        {{.type = "scroll", .direction = "up", .lines = 1001}, std::nullopt},
        {{.type = "scroll", .direction = "left", .lines = 3}, std::nullopt},
        {{.type = "scroll", .direction = "Up", .lines = 3}, std::nullopt},
        {{.type = "select", .pane = "2"}, std::nullopt},
        {{.type = "ack", .bytes = 10}, std::nullopt},
        {{.type = "Input", .data = "x"}, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.msg.type + " " + r.msg.data);
        // Comparing optionals keeps "no record" apart from an empty line: a refused message has to
        // give nullopt, not "".
        EXPECT_EQ(herdrControlCommand(r.msg), r.line);
    }
}

TEST(HerdrControl, LinesFromHerdr) {
    struct Row {
        std::string line;
        std::string frame;
        // Separate from the reason, since a closing record without one still ends the stream.
        bool closed;
        std::string reason;
        // Can be true together with a non-empty frame: in "IHRoZXJl*" the first eight characters
        // decode to " there" before the "*" fails. Blank lines and unknown record types are no
        // error.
        bool error;
    } rows[] = {
        {R"({"type":"terminal.frame","bytes":"aGk="})", "hi", false, "", false},
        {"  " R"({"type":"terminal.frame","bytes":"aGk="})" "\r\n", "hi", false, "", false},
        // Keys match without regard to case; unknown keys are ignored.
        {R"({"TYPE":"terminal.frame","Bytes":"aGk=","seq":7})", "hi", false, "", false},
        // Corrupt base64: the part before the fault still goes out.
        {R"({"type":"terminal.frame","bytes":"IHRoZXJl*"})", " there", false, "", true},
        {R"({"type":"terminal.frame"})", "", false, "", false},
        {R"({"type":"terminal.closed","reason":"pane closed by user"})", "", true, "pane closed by user", false},
        {R"({"type":"terminal.closed"})", "", true, "", false},
        {R"({"type":"terminal.title","bytes":"aGk="})", "", false, "", false},
        {"", "", false, "", false},
        {" \t\r\n", "", false, "", false},
        {"not json", "", false, "", true},
        {R"({"type":"terminal.frame","bytes":"aGk="} {})", "", false, "", true},
        {R"({"type":"terminal.frame","bytes":7})", "", false, "", true},
        {R"(["terminal.frame"])", "", false, "", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        HerdrControlLine got = parseHerdrControlLine(r.line);
        EXPECT_EQ(got.frame, r.frame);
        EXPECT_EQ(got.closed, r.closed);
        EXPECT_EQ(got.reason, r.reason);
        // Compares only whether there is an error text, so its wording can change without breaking
        // the table.
        EXPECT_EQ(!got.error.empty(), r.error) << got.error;
    }
}

}  // namespace
}  // namespace zembu::bridge
