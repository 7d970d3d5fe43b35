/*
 * Checks the tmux control-mode code from the bottom up: cutting bytes into lines, turning lines
 * into events, undoing output escapes, reading window layouts and ids, and building command lines.
 * Small builders make the expected events, and expectEvents compares them in order with what a
 * parser or reader gave. One recorded session and its expected events serve two tests, first line
 * by line and then as bytes cut at varying places. Many of the other tests walk a table of rows
 * with a trace per row. The last test sends the built commands to a running tmux, so it needs tmux
 * on the machine.
 */
#include "terminal/protocol/tmux_control.hpp"

#include <gtest/gtest.h>

#include <random>

#include "bridge/tests/tmux_control_client.hpp"

namespace zembu::bridge {
namespace {

using Lines = std::vector<std::string>;
using Events = std::vector<TmuxControlEvent>;

// Sets only the fields a reply carries and leaves the rest at their defaults, as the builders
// below do for their kinds. A block closed by %error is expected with failed set, one closed by
// %end without it.
TmuxControlEvent reply(Lines lines, bool failed = false) {
    TmuxControlEvent e;
    e.kind = TmuxEventKind::reply;
    e.lines = std::move(lines);
    e.failed = failed;
    return e;
}
// The data is what the pane wrote after unescaping, so expected values hold real control bytes:
// \015\012 on the wire is "\r\n" here.
TmuxControlEvent output(std::string pane, std::string data) {
    TmuxControlEvent e;
    e.kind = TmuxEventKind::output;
    e.pane = std::move(pane);
    e.data = std::move(data);
    return e;
}
TmuxControlEvent layout(std::string window, std::string l) {
    TmuxControlEvent e;
    e.kind = TmuxEventKind::layout;
    e.window = std::move(window);
    e.layout = std::move(l);
    return e;
}
// Expected for both %window-close and %unlinked-window-close; the event does not tell them apart.
TmuxControlEvent windowClose(std::string window) {
    TmuxControlEvent e;
    e.kind = TmuxEventKind::windowClose;
    e.window = std::move(window);
    return e;
}
TmuxControlEvent session(std::string id) {
    TmuxControlEvent e;
    e.kind = TmuxEventKind::session;
    e.session = std::move(id);
    return e;
}
// A bare %exit is expected as an exit with an empty reason, not as a missing event.
TmuxControlEvent exitWith(std::string reason) {
    TmuxControlEvent e;
    e.kind = TmuxEventKind::exit;
    e.reason = std::move(reason);
    return e;
}

// Text for failure messages. Data and reply lines stand in brackets so that empty ones and
// trailing spaces show: a reply of two empty lines ends in "lines=[][]". The kind is printed as
// its enum number.
std::string describe(const TmuxControlEvent& e) {
    std::string s = "kind=" + std::to_string(static_cast<int>(e.kind)) + " pane=" + e.pane + " data=[" + e.data +
                    "] failed=" + std::to_string(e.failed) + " window=" + e.window + " layout=" + e.layout +
                    " session=" + e.session + " reason=" + e.reason + " lines=";
    for (const auto& l : e.lines) s += "[" + l + "]";
    return s;
}

// The size check must come first, since the loop indexes both lists by the same i. ASSERT_EQ
// returns from this helper alone, so after a size mismatch the calling test still goes on to its
// next row or statement.
void expectEvents(const Events& got, const Events& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << i << ": " << describe(got[i]);
}

// One parser takes the whole list, so a block opened by one line is still open for the next. Lines
// go in without their line feed, and lines that give no event leave no gap in the result.
Events feedLines(const Lines& lines) {
    TmuxControlParser p;
    Events out;
    for (const auto& l : lines)
        if (auto e = p.feed(l)) out.push_back(std::move(*e));
    return out;
}

// What tmux 3.3a printed to a control client (tmux -u -C attach) while it
// was driven through a pipe: attach, output with escapes and UTF-8, a split,
// windows added, renamed and closed, session switches, output paused
// (extended output), a pane state query, a capture, an unknown command.
const Lines realTranscript = {
    "%begin 1797330651 265 0",
    "%end 1797330651 265 0",
    "%session-changed $0 main",
    "%window-renamed @0 sh",
    "%begin 1797330652 271 1",
    "%end 1797330652 271 1",
    "%layout-change @0 b25d,80x24,0,0,0 b25d,80x24,0,0,0 *",
    "%begin 1797330652 274 1",
    "%0|$0",
    "%end 1797330652 274 1",
    "%begin 1797330653 275 1",
    "|",
    "%end 1797330653 275 1",
    "%begin 1797330653 276 1",
    "%end 1797330653 276 1",
    "%output %0 printf 'a\\134\\134b\\134303\\134251\\134n'\\015\\012",
    "%output %0 a\\134b\xc3\xa9\\015\\012# ",
    "%begin 1797330654 277 1",
    "%end 1797330654 277 1",
    "%output %0 hi\\015\\012",
    "%output %0 sh: 2: ",
    "%output %0 hi: not found\\015\\012# ",
    "%begin 1797330654 278 1",
    "%end 1797330654 278 1",
    "%window-pane-changed @0 %1",
    "%layout-change @0 8205,80x24,0,0{40x24,0,0,0,39x24,41,0,1} 8205,80x24,0,0{40x24,0,0,0,39x24,41,0,1} *",
    "%window-renamed @0 bash",
    "%begin 1797330655 282 1",
    "%end 1797330655 282 1",
    "%session-window-changed $0 @1",
    "%window-add @1",
    "%begin 1797330655 285 1",
    "%end 1797330655 285 1",
    "%window-renamed @1 renamed",
    "%begin 1797330656 287 1",
    "%end 1797330656 287 1",
    "%session-window-changed $0 @0",
    "%unlinked-window-close @1",
    "%begin 1797330656 290 1",
    "%end 1797330656 290 1",
    "%unlinked-window-add @2",
    "%sessions-changed",
    "%begin 1797330656 293 1",
    "%end 1797330656 293 1",
    "%session-changed $1 work",
    "%begin 1797330657 296 1",
    "%end 1797330657 296 1",
    "%session-changed $0 main",
    "%begin 1797330657 300 1",
    "%end 1797330657 300 1",
    "%begin 1797330658 301 1",
    "%end 1797330658 301 1",
    "%extended-output %0 0 : echo xyz\\015\\012",
    "%extended-output %0 0 : xyz\\015\\012",
    "%extended-output %0 0 : # ",
    "%begin 1797330659 302 1",
    "%0|@0|$0|40|24|0|4294967295|4294967295|2|6|1|||0|23|0|0|0|1|0|0|0|0|0|0|",
    "%end 1797330659 302 1",
    "%begin 1797330659 303 1",
    "# printf 'a\\\\b\\303\\251\\n'",
    "a\\b\xc3\xa9",
    "# hi",
    "sh: 2: hi: not found",
    "%end 1797330659 303 1",
    "%begin 1797330660 304 1",
    "parse error: unknown command: bogus-command",
    "%error 1797330660 304 1",
    "%exit",
};

// The first block has flags 0 and so gives no reply; the list starts with the session. Output is
// unescaped exactly once: \134303 becomes a backslash followed by the digits 303, not the byte
// 0303. Lines inside a reply are not unescaped at all, so the captured screen keeps its
// backslashes. The %extended-output lines, and the renamed and added windows, have no entry.
const Events realTranscriptEvents = {
    session("$0"),
    reply({}),
    layout("@0", "b25d,80x24,0,0,0"),
    reply({"%0|$0"}),
    reply({"|"}),
    reply({}),
    output("%0", "printf 'a\\\\b\\303\\251\\n'\r\n"),
    output("%0", "a\\b\xc3\xa9\r\n# "),
    reply({}),
    output("%0", "hi\r\n"),
    output("%0", "sh: 2: "),
    output("%0", "hi: not found\r\n# "),
    reply({}),
    layout("@0", "8205,80x24,0,0{40x24,0,0,0,39x24,41,0,1}"),
    reply({}),
    reply({}),
    reply({}),
    windowClose("@1"),
    reply({}),
    reply({}),
    session("$1"),
    reply({}),
    session("$0"),
    reply({}),
    reply({}),
    reply({"%0|@0|$0|40|24|0|4294967295|4294967295|2|6|1|||0|23|0|0|0|1|0|0|0|0|0|0|"}),
    reply({"# printf 'a\\\\b\\303\\251\\n'", "a\\b\xc3\xa9", "# hi", "sh: 2: hi: not found"}),
    reply({"parse error: unknown command: bogus-command"}, true),
    exitWith(""),
};

// The last line gets its line feed too, so a reader fed this text has nothing left over for
// finish().
std::string joinLines(const Lines& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

TEST(TmuxControl, RealTranscript) { expectEvents(feedLines(realTranscript), realTranscriptEvents); }

// Bytes reach the reader in whatever pieces the pipe gives.
TEST(TmuxControl, PiecesDoNotMatter) {
    // The three parts below feed the same bytes to fresh readers and expect the same events, so a
    // result may not depend on where a piece ends.
    const std::string bytes = joinLines(realTranscript);
    {
        SCOPED_TRACE("one piece");
        TmuxControlReader r;
        auto got = r.feed(bytes);
        EXPECT_FALSE(r.finish());
        expectEvents(got, realTranscriptEvents);
    }
    {
        // Cuts inside everything that is longer than one byte: the block markers, the octal
        // escapes and the two bytes of a UTF-8 character.
        SCOPED_TRACE("byte by byte");
        TmuxControlReader r;
        Events got;
        // The view points at the loop variable, which holds another byte by the next call. The
        // reader passes only if it keeps its own copy of an unfinished line.
        for (char c : bytes)
            for (auto& e : r.feed(std::string_view(&c, 1))) got.push_back(std::move(e));
        EXPECT_FALSE(r.finish());
        expectEvents(got, realTranscriptEvents);
    }
    // The fixed seed makes a failing round come back on the next run with the same standard
    // library.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("random pieces, round " + std::to_string(round));
        TmuxControlReader r;
        Events got;
        for (std::size_t i = 0; i < bytes.size();) {
            // The range includes 0, so empty pieces are fed as well; i then stays put and the next
            // draw moves on. Near the end substr cuts the piece short and i may pass the size,
            // which ends the loop.
            std::size_t n = std::uniform_int_distribution<std::size_t>(0, 40)(rng);
            for (auto& e : r.feed(std::string_view(bytes).substr(i, n))) got.push_back(std::move(e));
            i += n;
        }
        EXPECT_FALSE(r.finish());
        expectEvents(got, realTranscriptEvents);
    }
}

TEST(TmuxControl, LineSplitter) {
    struct Row {
        std::vector<std::string> pieces;
        Lines lines;
        // What is left after the last line feed. Nothing left is nullopt rather than an empty
        // string, so "a\nb\n" has no rest while "a", "b", "\nc" leaves "c".
        std::optional<std::string> rest;
    } rows[] = {
        {{}, {}, std::nullopt},
        {{"\n"}, {""}, std::nullopt},
        {{"a\nb\n"}, {"a", "b"}, std::nullopt},
        {{"a", "b", "\nc"}, {"ab"}, "c"},
        {{"%exit"}, {}, "%exit"},
        // Only a line feed ends a line: a carriage return is content.
        {{"a\r\n", "\r\nb\rc\n"}, {"a\r", "\r", "b\rc"}, std::nullopt},
        {{"", "x", "", "\n\n"}, {"x", ""}, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.pieces));
        TmuxLineSplitter s;
        Lines got;
        for (const auto& p : r.pieces) {
            // Lines are drained after each piece, so a line may span appends and one append may
            // give several lines. For "a", "b", "\nc" the first two appends give none and the
            // third gives "ab".
            s.append(p);
            while (auto l = s.nextLine()) got.push_back(*l);
        }
        EXPECT_EQ(got, r.lines);
        EXPECT_EQ(s.takeRest(), r.rest);
        // Taking the rest also clears it, so a second call finds nothing.
        EXPECT_EQ(s.takeRest(), std::nullopt);
    }
}

// A carriage return before the line feed stays in the line: in %output data
// tmux escapes its own (\015), so a raw one is data; a block still closes.
TEST(TmuxControl, CarriageReturnIsContent) {
    TmuxControlReader r;
    // The output data ends in two carriage returns, one from \015 and one raw. The one after the
    // %begin flags is white space between fields, the one after %end comes behind the matched time
    // and id, and the one after "detached" is trimmed from the reason.
    auto got = r.feed("%output %1 a\\015\r\n%begin 5 12 1\r\nx\r\n%end 5 12 1\r\n%exit detached\r\n");
    expectEvents(got, {output("%1", "a\r\r"), reply({"x\r"}), exitWith("detached")});
}

TEST(TmuxControl, UnfinishedLastLine) {
    TmuxControlReader r;
    // Just the output line is complete here. The %exit has no line feed yet, so it must wait for
    // finish() instead of being reported early.
    EXPECT_TRUE(r.feed("%output %1 x\n%exit server exited unexpectedly").size() == 1);
    auto last = r.finish();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, exitWith("server exited unexpectedly"));
    // finish() hands the pending line over once; asking again must not repeat the exit.
    EXPECT_FALSE(r.finish());
}

// A block closes on %end or %error followed by the time and id of its %begin and then a space.
// With "%begin 5 12 1" open, "%end 5 121 1" has another digit where the space must be and "%end 5
// 12" has nothing there, so both are content and the block stays open without an event. Flags 1
// and 3 give a reply while 0 and 2 do not, so the lowest bit decides.
TEST(TmuxControl, Blocks) {
    struct Row {
        std::string name;
        // Where the %begin line is malformed no block opens: its %end is then an ordinary line
        // without an event, and the following %output is read as output instead of being swallowed
        // as content.
        Lines lines;
        // An empty list means no event at all, while reply({}) is one event without lines.
        Events want;
    } rows[] = {
        {"reply", {"%begin 5 12 1", "hello", "%end 5 12 1"}, {reply({"hello"})}},
        {"error reply",
         {"%begin 1797330681 282 1", "can't find pane: %3", "%error 1797330681 282 1"},
         {reply({"can't find pane: %3"}, true)}},
        {"lines inside a block are content",
         {"%begin 5 12 1", "%end 5 13 1", "%output %1 x", "%exit", "%begin 6 1 1", "%error 5 12", "%end 5 12 1"},
         {reply({"%end 5 13 1", "%output %1 x", "%exit", "%begin 6 1 1", "%error 5 12"})}},
        {"closing line must have the id and a space", {"%begin 5 12 1", "%end 5 121 1", "%end 5 12"}, {}},
        {"closing on the time alone does not count", {"%begin 5 12 1", "%end 5 1", "%end 6 12 1"}, {}},
        {"not ours: no event, output after it is handled",
         {"%begin 1797330651 265 0", "x", "%end 1797330651 265 0", "%output %1 x"},
         {output("%1", "x")}},
        {"flags 3 and 2", {"%begin 1 1 3", "%end 1 1 3", "%begin 1 2 2", "%end 1 2 2"}, {reply({})}},
        {"flags that do not parse count as 0", {"%begin 1 1 x", "y", "%end 1 1 x", "%output %2 z"},
         {output("%2", "z")}},
        {"two fields: dropped", {"%begin 1 2", "%end 1 2", "%output %1 x"}, {output("%1", "x")}},
        {"four fields: dropped", {"%begin 1 2 1 9", "%end 1 2 1", "%output %1 x"}, {output("%1", "x")}},
        {"%begin alone: dropped", {"%begin", "%exit"}, {exitWith("")}},
        {"fields split on any white space", {"%begin  1\t2 1 ", "a", "%end 1 2 1"}, {reply({"a"})}},
        {"empty lines kept in a reply", {"%begin 1 2 1", "", "", "%end 1 2 1"}, {reply({"", ""})}},
        {"back to back", {"%begin 1 1 1", "a", "%end 1 1 1", "%begin 1 2 1", "b", "%error 1 2 1"},
         {reply({"a"}), reply({"b"}, true)}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        expectEvents(feedLines(r.lines), r.want);
    }
}

// The lines of one reply are not shared with the next block's.
TEST(TmuxControl, ReplyLinesAreFresh) {
    // The first event is kept while the same parser fills a second block, so lines left over from
    // the first, or storage shared between the two, would show in the checks at the end.
    TmuxControlParser p;
    p.feed("%begin 1 1 1");
    p.feed("a");
    auto first = p.feed("%end 1 1 1");
    ASSERT_TRUE(first);
    p.feed("%begin 1 2 1");
    p.feed("b");
    auto second = p.feed("%end 1 2 1");
    ASSERT_TRUE(second);
    EXPECT_EQ(first->lines, Lines{"a"});
    EXPECT_EQ(second->lines, Lines{"b"});
    // The parser is outside a block again after the closing line; otherwise the next notification
    // would be taken as content.
    EXPECT_FALSE(p.inBlock());
}

// What tmux 3.3a prints for "tmux -C attach -t nosuch": the failure of its
// own command as a block that no command of ours asked for.
TEST(TmuxControl, ForeignErrorsAreKeptForTheExit) {
    struct Row {
        const char* name;
        Lines lines;
        // Empty when there is no error to keep. Several lines are joined with "; ", so "one" and
        // "two" read "one; two".
        std::string want;
    } rows[] = {
        {"attach failed", {"%begin 1797333103 264 0", "can't find session: nosuch", "%error 1797333103 264 0"},
         "can't find session: nosuch"},
        {"two lines", {"%begin 1 2 0", "one", "two", "%error 1 2 0"}, "one; two"},
        {"a foreign success", {"%begin 1 2 0", "fine", "%end 1 2 0"}, ""},
        {"our own failure", {"%begin 1 2 1", "bad", "%error 1 2 1"}, ""},
        {"the last one counts", {"%begin 1 2 0", "old", "%error 1 2 0", "%begin 1 3 0", "new", "%error 1 3 0"}, "new"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TmuxControlReader reader;
        std::string bytes;
        for (const auto& l : r.lines) bytes += l + "\n";
        reader.feed(bytes);
        // An error with flags 0 is kept, and a later one replaces it. A block closed by %end, or
        // an error with flags 1, which answers a command of this client, leaves the text empty.
        EXPECT_EQ(reader.lastForeignError(), r.want);
    }
}

// White space is treated differently by kind. For %output one space after the pane ends the header
// and the remainder is data as it stands, whereas window ids and exit reasons are trimmed. A
// %layout-change needs the window and two layouts; with a single layout it gives no event. An
// escape sequence before %exit is not skipped, so that line is not an exit.
TEST(TmuxControl, Notifications) {
    struct Row {
        std::string line;
        // nullopt marks a line that must be ignored: another notification, a stray %end outside a
        // block, or plain text.
        std::optional<TmuxControlEvent> want;
    } rows[] = {
        {"%output %1 hello world", output("%1", "hello world")},
        {"%output %1 a\\033b", output("%1", "a\x1b" "b")},
        {"%output %1 ", output("%1", "")},
        {"%output %1", output("%1", "")},
        {"%output", output("", "")},
        {"%layout-change @1 b25f,80x24,0,0,2 b25f,80x24,0,0,2 *", layout("@1", "b25f,80x24,0,0,2")},
        {"%layout-change @1 b25f,80x24,0,0,2 b25f,80x24,0,0,2", layout("@1", "b25f,80x24,0,0,2")},
        {"%layout-change @1 b25f,80x24,0,0,2", std::nullopt},
        {"%layout-change", std::nullopt},
        {"%window-close @7", windowClose("@7")},
        {"%window-close  @7 ", windowClose("@7")},
        {"%unlinked-window-close @1", windowClose("@1")},
        {"%session-changed $2 work", session("$2")},
        {"%session-changed $2", session("$2")},
        {"%exit", exitWith("")},
        {"%exit ", exitWith("")},
        {"%exit detached", exitWith("detached")},
        {"%exit server exited unexpectedly", exitWith("server exited unexpectedly")},
        {"%exit  too far behind ", exitWith("too far behind")},
        // Prefix matches are whole names.
        {"%exited", std::nullopt},
        {"%outputs %1 x", std::nullopt},
        {"%end 1 2 1", std::nullopt},
        {"%error 1 2 1", std::nullopt},
        {"%window-add @1", std::nullopt},
        {"%window-renamed @1 renamed", std::nullopt},
        {"%window-pane-changed @0 %1", std::nullopt},
        {"%unlinked-window-add @2", std::nullopt},
        {"%unlinked-window-renamed @2 sh", std::nullopt},
        {"%session-window-changed $0 @1", std::nullopt},
        {"%sessions-changed", std::nullopt},
        {"%session-renamed $0 x", std::nullopt},
        {"%client-session-changed /dev/pts/1 $1 work", std::nullopt},
        {"%client-detached /dev/pts/1", std::nullopt},
        {"%extended-output %0 0 : xyz\\015\\012", std::nullopt},
        {"%pause %0", std::nullopt},
        {"%continue %0", std::nullopt},
        {"%pane-mode-changed %0", std::nullopt},
        {"%paste-buffer-changed buffer0", std::nullopt},
        {"%subscription-changed x $0 @0 0 %0 : v", std::nullopt},
        {"%message hello", std::nullopt},
        {"%config-error /x:1: bad", std::nullopt},
        {"", std::nullopt},
        {"stray text", std::nullopt},
        {"\x1bP1000p%exit", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        // A new parser for each row, so no row depends on the state that an earlier one left.
        TmuxControlParser p;
        auto got = p.feed(r.line);
        // Stops the test at the first row that differs, because the next line reads both
        // optionals.
        ASSERT_EQ(got.has_value(), r.want.has_value());
        if (got) EXPECT_EQ(*got, *r.want) << describe(*got);
        EXPECT_FALSE(p.inBlock());
        // An ignored line leaves the parser ready for the next block.
        p.feed("%begin 1 1 1");
        auto next = p.feed("%end 1 1 1");
        EXPECT_TRUE(next && next->kind == TmuxEventKind::reply);
    }
}

// An escape is a backslash and exactly three octal digits, and whatever does not fit is kept as it
// is. In \03\033 the first backslash has two digits before the next backslash, so it stays and
// just the second part becomes the escape byte. Values past one byte lose their high bits: \777 is
// 511, whose low eight bits are 0xff, and \400 is 256, which gives a zero byte.
TEST(TmuxControl, UnescapeOutput) {
    struct Row {
        std::string in;
        // Literals such as "\x1b" "b" are split because b is a hex digit and would otherwise be
        // read as part of the escape. Text holding a zero byte needs an explicit length.
        std::string want;
    } rows[] = {
        {"", ""},
        {"plain", "plain"},
        {"a\\033b", "a\x1b" "b"},
        {"\\134", "\\"},
        {"a\\134\\134b", "a\\\\b"},
        {"\\015\\012", "\r\n"},
        {"\\303\\251", "\xc3\xa9"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\\101", "A"},
        {"\\777", "\xff"},
        {"\\400", std::string(1, '\0')},
        {"\\000x", std::string("\0x", 2)},
        {"\\008", "\\008"},
        {"\\8", "\\8"},
        {"x\\01", "x\\01"},
        {"x\\0", "x\\0"},
        {"x\\", "x\\"},
        {"\\\\033", "\\\x1b"},
        {"\\0331", "\x1b" "1"},
        {"\\03\\033", "\\03\x1b"},
        {"\\a12", "\\a12"},
        {"\\1\\2\\3", "\\1\\2\\3"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        auto got = unescapeTmuxOutput(r.in);
        EXPECT_EQ(got, r.want);
        // An escape turns four bytes into one and other bytes are copied, so the result cannot be
        // longer than the input.
        EXPECT_LE(got.size(), r.in.size());
    }
    // Goes through the 256 byte values, including those above 127 that are negative where char is
    // signed.
    for (int c = 0; c < 256; ++c) EXPECT_EQ(isOctal(static_cast<char>(c)), c >= '0' && c <= '7') << c;
}

// Every byte written the way tmux writes it comes back.
TEST(TmuxControl, UnescapeInvertsTmuxEscaping) {
    std::string all, escaped;
    for (int c = 0; c < 256; ++c) {
        all.push_back(static_cast<char>(c));
        // Control bytes and the backslash are escaped, the rest goes raw, including 0x7f and the
        // bytes from 0x80 up. So 10 is written \012 and 92 is written \134.
        if (c < ' ' || c == '\\') {
            // Room to spare: a backslash, three digits and the terminating zero take five bytes.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            escaped += buf;
        } else {
            escaped.push_back(static_cast<char>(c));
        }
    }
    EXPECT_EQ(unescapeTmuxOutput(escaped), all);
}

// A layout is a checksum, a comma and a cell. A cell is WxH,x,y followed by either a comma and a
// pane number, or child cells in {} or []. For pane 2 in
// "a1b2,80x24,0,0{40x24,0,0,1,39x24,41,0,2}" the outer cell has children, the first child is pane
// 1, and the second gives 39x24. The checksum is not compared with the text, so "a," serves as
// one.
TEST(TmuxControl, LayoutPaneSize) {
    struct Row {
        std::string layout;
        int pane;
        // nullopt covers both a pane that is not in the layout and text that cannot be read as far
        // as the pane.
        std::optional<TmuxCellSize> want;
    } rows[] = {
        {"b25f,80x24,0,0,2", 2, TmuxCellSize{80, 24}},
        {"b25f,80x24,0,0,2", 3, std::nullopt},
        {"a1b2,80x24,0,0{40x24,0,0,1,39x24,41,0,2}", 2, TmuxCellSize{39, 24}},
        {"a1b2,80x24,0,0{40x24,0,0,1,39x24,41,0,2}", 1, TmuxCellSize{40, 24}},
        {"a1b2,80x24,0,0{40x24,0,0,1,39x24,41,0,2}", 3, std::nullopt},
        {"c3d4,80x24,0,0[80x12,0,0,1,80x11,0,13{40x11,0,13,2,39x11,41,13,3}]", 3, TmuxCellSize{39, 11}},
        {"c3d4,80x24,0,0[80x12,0,0,1,80x11,0,13{40x11,0,13,2,39x11,41,13,3}]", 1, TmuxCellSize{80, 12}},
        {"c3d4,80x24,0,0[80x12,0,0,1,80x11,0,13{40x11,0,13,2,39x11,41,13,3}]", 4, std::nullopt},
        // Real layouts from tmux 3.3a.
        {"8205,80x24,0,0{40x24,0,0,0,39x24,41,0,1}", 0, TmuxCellSize{40, 24}},
        {"8205,80x24,0,0{40x24,0,0,0,39x24,41,0,1}", 1, TmuxCellSize{39, 24}},
        {"4196,80x24,0,0[80x12,0,0,0,80x11,0,13,2]", 2, TmuxCellSize{80, 11}},
        {"4196,80x24,0,0[80x12,0,0,0,80x11,0,13,2]", 1, std::nullopt},
        // The text after the first comma is the cell.
        {"80x24,0,0,1", 1, std::nullopt},
        {"", 0, std::nullopt},
        {"b25f", 0, std::nullopt},
        {"b25f,", 0, std::nullopt},
        {"b25f,80x24,0,0", 0, std::nullopt},
        {"b25f,80x24,0,0,", 0, std::nullopt},
        {"b25f,80y24,0,0,0", 0, std::nullopt},
        {"b25f,x24,0,0,0", 0, std::nullopt},
        {"b25f,-1x24,0,0,0", 0, std::nullopt},
        {"b25f,80x24,0,0{", 0, std::nullopt},
        {"b25f,80x24,0,0{}", 0, std::nullopt},
        {"b25f,80x24,0,0(40x24,0,0,0)", 0, std::nullopt},
        // A later child is not reached when an earlier one is broken.
        {"a,80x24,0,0{40x24,0,0,1;39x24,41,0,2}", 2, std::nullopt},
        {"a,80x24,0,0{40x24,0,0,1,39x24,41,0,2]", 3, std::nullopt},
        // Found before the closing bracket: the rest is not read.
        {"a,80x24,0,0{40x24,0,0,1,39x24,41,0,2", 2, TmuxCellSize{39, 24}},
        {"b25f,80x24,0,0,2 trailing", 2, TmuxCellSize{80, 24}},
        // Numbers too large for an int are not sizes.
        {"b25f,99999999999x24,0,0,2", 2, std::nullopt},
        {"b25f,80x24,0,0,99999999999", 2, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.layout + " pane " + std::to_string(r.pane));
        EXPECT_EQ(tmuxLayoutPaneSize(r.layout, r.pane), r.want);
    }
}

TEST(TmuxControl, LayoutParserSteps) {
    TmuxLayoutParser p("12x3,");
    // Reads "12" and stops before the x, at position 2.
    EXPECT_EQ(p.num(), 12);
    EXPECT_EQ(p.num(), std::nullopt);
    EXPECT_FALSE(p.eat(','));
    // Neither the failed num() nor the failed eat() moved the position, so a caller can try one
    // thing and then another.
    EXPECT_EQ(p.pos(), 2u);
    EXPECT_TRUE(p.eat('x'));
    EXPECT_EQ(p.num(), 3);
    EXPECT_TRUE(p.eat(','));
    EXPECT_FALSE(p.eat(','));
    EXPECT_EQ(p.num(), std::nullopt);
    // The end of the text: both eat() and num() fail here and the position stays.
    EXPECT_EQ(p.pos(), 5u);

    TmuxLayoutParser leaf("80x24,0,0,7,rest");
    auto c = leaf.cell(7);
    EXPECT_TRUE(c.ok && c.found);
    // The leaf takes "80x24,0,0,7", which is 11 characters, and stops before the next comma, which
    // belongs to whoever reads the list of cells.
    EXPECT_EQ(leaf.pos(), 11u);
    TmuxLayoutParser other("80x24,0,0{1x1,0,0,1,1x1,2,0,2}");
    c = other.cell(9);
    // ok and found are separate answers: this layout was read to its end without fault, yet pane 9
    // is not in it.
    EXPECT_TRUE(c.ok);
    EXPECT_FALSE(c.found);
}

// A layout nested deeper than any window could be is refused, not recursed into.
TEST(TmuxControl, DeepLayoutDoesNotExhaustTheStack) {
    // The test fixes that 200 levels work and that 100000 are refused; it leaves open where
    // between them the limit lies.
    for (int depth : {10, 200, 100000}) {
        SCOPED_TRACE(depth);
        std::string l = "abcd,";
        for (int i = 0; i < depth; ++i) l += "80x24,0,0{";
        // The pane sits in the innermost cell, so it can be found only by going down through the
        // outer ones.
        l += "80x24,0,0,5";
        for (int i = 0; i < depth; ++i) l += "}";
        auto got = tmuxLayoutPaneSize(l, 5);
        // The parentheses around the expected size keep the comma in its braces from splitting the
        // macro's arguments.
        if (depth <= 200)
            EXPECT_EQ(got, (TmuxCellSize{80, 24}));
        else
            EXPECT_EQ(got, std::nullopt);
    }
}

// The whole id must be a percent sign and digits. Signs and trailing letters are refused, and so
// is 99999999999, which does not fit an int.
TEST(TmuxControl, PaneNumber) {
    struct Row {
        std::string id;
        std::optional<int> want;
    } rows[] = {
        {"%0", 0}, {"%3", 3}, {"%123", 123}, {"", std::nullopt}, {"%", std::nullopt}, {"3", std::nullopt},
        {"%-1", std::nullopt}, {"%+1", std::nullopt}, {"%1a", std::nullopt}, {"%99999999999", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(tmuxPaneNumber(r.id), r.want);
    }
}

// A name has 1 to 256 characters without control characters, 0x7f or a single quote; spaces,
// semicolons and dollar signs are accepted. 256 copies of a two-byte character are 512 bytes and
// still pass.
TEST(TmuxControl, ValidPaneName) {
    struct Row {
        // The row with a zero byte gives its length, since the literal would otherwise end there.
        // The lambdas are needed because the repeating string constructor repeats one char, not a
        // two-byte character.
        std::string pane;
        bool valid;
    } rows[] = {
        {"%3", true},
        {"main:1.2", true},
        {"w1:p2", true},
        {"a b/c;d$e", true},
        {"caf\xc3\xa9", true},
        {std::string(256, 'a'), true},
        {std::string(257, 'a'), false},
        // Characters are counted, not bytes.
        {[] { std::string s; for (int i = 0; i < 256; ++i) s += "\xc3\xa9"; return s; }(), true},
        {[] { std::string s; for (int i = 0; i < 257; ++i) s += "\xc3\xa9"; return s; }(), false},
        // A byte that starts no valid character counts as one.
        {std::string(256, '\xff'), true},
        {std::string(257, '\xff'), false},
        {"", false},
        {"it's", false},
        {"a\tb", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"a\x7f", false},
        {"\x1f", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pane);
        EXPECT_EQ(validTmuxPaneName(r.pane), r.valid);
    }
}

TEST(TmuxControl, Commands) {
    EXPECT_EQ(tmuxQuote("%3"), "'%3'");
    EXPECT_EQ(tmuxQuote(""), "''");
    // Inside single quotes a quote cannot be escaped, so the text closes the quotes, adds \' and
    // opens them again.
    EXPECT_EQ(tmuxQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(tmuxFindPaneCommand("main:1.2"), "display -p -t 'main:1.2' '#{pane_id}|#{session_id}'");
    EXPECT_EQ(tmuxSwitchClientCommand("$1"), "switch-client -t '$1'");
    // Without a window the client's size alone is set; with one, a second command on the same line
    // sets that window's size.
    EXPECT_EQ(tmuxRefreshClientCommand(120, 40, ""), "refresh-client -C '120x40'");
    EXPECT_EQ(tmuxRefreshClientCommand(120, 40, "@2"), "refresh-client -C '120x40' ; refresh-client -C '@2:120x40'");
    EXPECT_EQ(joinTmuxCommands({"a", "b", "c"}), "a ; b ; c");
    EXPECT_EQ(joinTmuxCommands({"a"}), "a");
    // Each byte becomes a space and two lowercase hex digits. The 0xff must come out as ff, with
    // no sign extension, and the carriage return keeps its leading zero as 0d.
    EXPECT_EQ(tmuxSendKeysCommands("%1", "hi\r\x1b\xff"), Lines{"send-keys -H -t '%1' 68 69 0d 1b ff"});
    // Nothing to type gives no command rather than a send-keys without keys.
    EXPECT_TRUE(tmuxSendKeysCommands("%1", "").empty());

    std::string input(1000, 'a');
    auto chunks = tmuxSendKeysCommands("%1", input);
    ASSERT_EQ(chunks.size(), 2u);
    std::string head = "send-keys -H -t '%1'";
    // One command carries at most 512 bytes, at three characters per byte after the head: 1000
    // bytes are split into 512 and 488.
    EXPECT_EQ(chunks[0].size(), head.size() + 512 * 3);
    EXPECT_EQ(chunks[1].size(), head.size() + 488 * 3);
    // Exactly 512 bytes still fit in one command; one more starts a second.
    EXPECT_EQ(tmuxSendKeysCommands("%1", std::string(512, 'a')).size(), 1u);
    EXPECT_EQ(tmuxSendKeysCommands("%1", std::string(513, 'a')).size(), 2u);
}

// The first line is split at its first bar, so "%1|$2|x" has the session "$2|x", and without a bar
// the session is empty. Further lines are ignored. The pane must start with a percent sign, and a
// failed reply is refused even when its text would fit.
TEST(TmuxControl, PaneLookup) {
    struct Row {
        TmuxControlEvent reply;
        std::optional<TmuxPaneLookup> want;
    } rows[] = {
        {reply({"%0|$0"}), TmuxPaneLookup{"%0", "$0"}},
        {reply({"%12|$3", "extra"}), TmuxPaneLookup{"%12", "$3"}},
        {reply({"%12"}), TmuxPaneLookup{"%12", ""}},
        {reply({"%1|$2|x"}), TmuxPaneLookup{"%1", "$2|x"}},
        // tmux 3.3a answers an unknown pane with empty ids.
        {reply({"|"}), std::nullopt},
        {reply({"|$0"}), std::nullopt},
        {reply({"1|$0"}), std::nullopt},
        {reply({}), std::nullopt},
        {reply({"can't find pane: %9"}, true), std::nullopt},
        {reply({"%0|$0"}, true), std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(describe(r.reply));
        EXPECT_EQ(parseTmuxPaneLookup(r.reply), r.want);
    }
}

// Our command lines as the tmux on this machine reads them: each command of
// a line gets its own reply, in order, and quoted text stays as it is.
TEST(TmuxControl, CommandsAgainstRealTmux) {
    // Declared before the client, so it is destroyed after it and the client never outlives its
    // server.
    testing::TmuxTestServer server;
    testing::TmuxControlClient c(server.name, "ctl");

    auto found = c.command(tmuxFindPaneCommand("ctl:0.0"));
    ASSERT_EQ(found.size(), 1u);
    auto lookup = parseTmuxPaneLookup(found[0]);
    ASSERT_TRUE(lookup);
    EXPECT_TRUE(lookup->session.starts_with('$'));
    // The number without its percent sign is what the layout check further down looks for.
    auto number = tmuxPaneNumber(lookup->pane);
    ASSERT_TRUE(number);

    // The reply may be a success with empty ids, as in the recorded session, or an error; in both
    // cases the lookup must come back empty, so failed is not checked.
    auto missing = c.command(tmuxFindPaneCommand("nosuch:9.9"));
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_FALSE(parseTmuxPaneLookup(missing[0]));

    // tmux must not expand or split anything inside the quotes.
    auto echoed = c.command("display -p " + tmuxQuote("it's ;$HOME \\ x"));
    ASSERT_EQ(echoed.size(), 1u);
    EXPECT_EQ(echoed[0].lines, Lines{"it's ;$HOME \\ x"});

    // The line holds two commands, hence the 2 for the replies to wait for. @0 is the first window
    // of a new tmux server.
    auto sized = c.command(tmuxRefreshClientCommand(100, 30, "@0"), 2);
    ASSERT_EQ(sized.size(), 2u);
    EXPECT_FALSE(sized[0].failed);
    EXPECT_FALSE(sized[1].failed);
    auto size = c.command("display -p -t " + tmuxQuote(lookup->pane) + " '#{window_layout}'");
    ASSERT_EQ(size.size(), 1u);
    ASSERT_EQ(size[0].lines.size(), 1u);
    // The pane is alone in its window, so it has the full size just asked for.
    EXPECT_EQ(tmuxLayoutPaneSize(size[0].lines[0], *number), (TmuxCellSize{100, 30}));

    // Input in two commands reaches the pane whole: cat shows it.
    auto start = c.command("send-keys -t " + tmuxQuote(lookup->pane) + " 'exec cat' Enter");
    ASSERT_EQ(start.size(), 1u);
    std::string input;
    // With the carriage return this is 601 bytes, so 512 go in the first command and 89 in the
    // second. A lost or swapped part would break the run of letters.
    for (int i = 0; i < 600; ++i) input.push_back(static_cast<char>('a' + i % 26));
    input += "\r";
    auto keys = tmuxSendKeysCommands(lookup->pane, input);
    ASSERT_EQ(keys.size(), 2u);
    for (const auto& k : keys) {
        auto r = c.command(k);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_FALSE(r[0].failed) << describe(r[0]);
    }
    std::string seen;
    // Output arrives whenever the pane writes, so the loop asks up to 200 times and stops as soon
    // as the text is there. The carriage return typed at the end comes back as "\r\n".
    for (int attempt = 0; attempt < 200 && seen.find(input.substr(0, 600) + "\r\n") == std::string::npos; ++attempt) {
        // The reply is dropped; the round trip gives new output events time to gather in
        // c.notifications.
        c.command("display -p x");
        // Rebuilt from the start each time, because the text may be spread over several output
        // events and has to be joined in order.
        seen.clear();
        for (const auto& e : c.notifications)
            if (e.kind == TmuxEventKind::output && e.pane == lookup->pane) seen += e.data;
    }
    EXPECT_NE(seen.find(input.substr(0, 600) + "\r\n"), std::string::npos) << seen;

    // An unknown command must still get its one reply, marked as failed, so that replies stay in
    // step with commands.
    auto failed = c.command("bogus-command");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].failed);
    EXPECT_EQ(c.close(), 0);
    // Stops before back(), which must not be called on an empty list.
    ASSERT_FALSE(c.notifications.empty());
    EXPECT_EQ(c.notifications.back(), exitWith(""));
}

}  // namespace
}  // namespace zembu::bridge
