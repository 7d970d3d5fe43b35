/*
 * Checks how a tmux pane is copied into another terminal. A state line is parsed into
 * TmuxPaneState, the captured lines are split into a primary and an alternate part, and both are
 * written out with the state as one stream of escape sequences. Table tests pin each of these
 * steps alone with literal input and output. The round trips then run the whole chain against a
 * real tmux server: capture a pane, replay its snapshot in a second pane of the same size, capture
 * that one and compare.
 */
#include "terminal/protocol/pane_replay.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/tests/tmux_control_client.hpp"

namespace zembu::bridge {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// A pane of tmux 3.3a at a shell prompt, and one in a full-screen program
// (printed by tmux -u -C for the pane state format).
const std::string realShellState = "%0|@0|$0|40|24|0|4294967295|4294967295|2|6|1|||0|23|0|0|0|1|0|0|0|0|0|0|";
// Fields 11, 12 and 25 (cursor shape, blinking, bracketed paste) are empty in both lines, and the
// parser has to accept that. The line still has 26 fields, the last one being the empty text after
// the final bar.
const std::string realAltState = "%0|@0|$0|80|12|1|0|2|4|9|0|||2|11|1|1|0|1|0|0|1|0|1|0|";

// What realShellState must parse to. The saved cursor fields hold 4294967295, which does not fit
// in an int, so they are expected to stay at their defaults and are not set here.
TmuxPaneState shellState() {
    TmuxPaneState s;
    s.pane = "%0";
    s.window = "@0";
    s.session = "$0";
    s.width = 40;
    s.height = 24;
    s.cursorX = 2;
    s.cursorY = 6;
    s.cursorVisible = true;
    s.scrollLower = 23;
    s.wrap = true;
    return s;
}

// What realAltState must parse to; fields whose flag or number is 0 in the line, such as the
// cursor flag, are left at their defaults.
TmuxPaneState altState() {
    TmuxPaneState s;
    s.pane = "%0";
    s.window = "@0";
    s.session = "$0";
    s.width = 80;
    s.height = 12;
    s.alternate = true;
    s.altSavedY = 2;
    s.cursorX = 4;
    s.cursorY = 9;
    s.scrollUpper = 2;
    s.scrollLower = 11;
    s.keypadCursor = true;
    s.keypad = true;
    s.wrap = true;
    s.mouseButton = true;
    s.mouseSgr = true;
    return s;
}

// Swaps one field of a state line and keeps the number of fields. pos counts from 0 and is not
// checked, so it must be below the field count: 3 is the width, 8 the cursor column, 10 the cursor
// flag.
std::string replaceField(const std::string& line, int pos, const std::string& value) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = line.find('|', start);
        // With no further bar the rest of the line is the last field, so a trailing bar yields an
        // empty one: "a|" splits into "a" and "".
        f.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    f[pos] = value;
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) out += (i ? "|" : "") + f[i];
    return out;
}

TEST(PaneReplay, ParsePaneState) {
    TmuxPaneState newer = shellState();
    newer.cursorShape = "bar";
    newer.cursorBlinking = true;
    newer.bracketPaste = true;
    TmuxPaneState bigCursor = shellState();
    // The largest value an int holds must come through unchanged; the row with twenty digits falls
    // back to 0 instead.
    bigCursor.cursorX = 2147483647;
    TmuxPaneState all = shellState();
    all.insert = all.origin = all.mouseStandard = all.mouseAll = all.mouseUtf8 = true;
    struct Row {
        std::string name;
        std::string line;
        // No value means the line is refused: not exactly 26 fields, a first field without its %,
        // or a width or height that is 0 or no number. Other bad fields do not refuse the line: a
        // number with a sign, a space or letters becomes 0, and a flag is true only when it is
        // written exactly 1, so "11" turns wrap off.
        std::optional<TmuxPaneState> want;
    } rows[] = {
        {"real shell pane", realShellState, shellState()},
        {"real full-screen pane", realAltState, altState()},
        {"newer tmux fills cursor shape, blinking, paste",
         replaceField(replaceField(replaceField(realShellState, 11, "bar"), 12, "1"), 25, "1"), newer},
        {"all the other flags",
         replaceField(replaceField(replaceField(replaceField(replaceField(realShellState, 17, "1"), 19, "1"), 20, "1"),
                                   22, "1"),
                      24, "1"),
         all},
        {"flag written on", replaceField(realShellState, 10, "on"), [] { auto s = shellState(); s.cursorVisible = false; return s; }()},
        {"flag written 11", replaceField(realShellState, 18, "11"), [] { auto s = shellState(); s.wrap = false; return s; }()},
        {"cursor x written x", replaceField(realShellState, 8, "x"), [] { auto s = shellState(); s.cursorX = 0; return s; }()},
        {"negative number", replaceField(realShellState, 9, "-3"), [] { auto s = shellState(); s.cursorY = 0; return s; }()},
        {"number with a sign", replaceField(realShellState, 9, "+3"), [] { auto s = shellState(); s.cursorY = 0; return s; }()},
        {"number with a space", replaceField(realShellState, 9, " 3"), [] { auto s = shellState(); s.cursorY = 0; return s; }()},
        {"largest int", replaceField(realShellState, 8, "2147483647"), bigCursor},
        {"too large", replaceField(realShellState, 8, "99999999999999999999"), [] { auto s = shellState(); s.cursorX = 0; return s; }()},
        {"25 fields", realShellState.substr(0, realShellState.rfind('|')), std::nullopt},
        {"27 fields", realShellState + "|", std::nullopt},
        {"many fields", realShellState + std::string(10000, '|'), std::nullopt},
        {"no % in front", realShellState.substr(1), std::nullopt},
        {"width 0", replaceField(realShellState, 3, "0"), std::nullopt},
        {"height 0", replaceField(realShellState, 4, "0"), std::nullopt},
        {"width not a number", replaceField(realShellState, 3, "wide"), std::nullopt},
        {"an unknown pane (tmux answers empty ids)", "|", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& r : rows) {
        // The trace is cut to 200 characters because one row is more than 10000 bars long.
        SCOPED_TRACE(r.name + ": " + r.line.substr(0, 200));
        EXPECT_EQ(parseTmuxPaneState(r.line), r.want);
    }
}

TEST(PaneReplay, Commands) {
    // The order of these formats is the field order that parseTmuxPaneState reads by position, so
    // the two must change together. Counting from 0, cursor_x is 8 and bracket_paste_flag is 25.
    EXPECT_EQ(tmuxPaneStateCommand("%3"),
              "display -p -t '%3' '#{pane_id}|#{window_id}|#{session_id}|#{pane_width}|#{pane_height}|"
              "#{alternate_on}|#{alternate_saved_x}|#{alternate_saved_y}|#{cursor_x}|#{cursor_y}|#{cursor_flag}|"
              "#{cursor_shape}|#{cursor_blinking}|#{scroll_region_upper}|#{scroll_region_lower}|"
              "#{keypad_cursor_flag}|#{keypad_flag}|#{insert_flag}|#{wrap_flag}|#{origin_flag}|"
              "#{mouse_standard_flag}|#{mouse_button_flag}|#{mouse_all_flag}|#{mouse_sgr_flag}|"
              "#{mouse_utf8_flag}|#{bracket_paste_flag}'");
    // -e keeps the colour codes in the text and -S -2000 starts up to 2000 lines back in the
    // history. In the next command -a takes the screen saved behind the alternate one, and -q
    // keeps tmux from reporting an error when there is none.
    EXPECT_EQ(tmuxCaptureCommand("%3"), "capture-pane -p -e -t '%3' -S -2000");
    EXPECT_EQ(tmuxSavedScreenCaptureCommand("%3"), "capture-pane -p -e -a -q -t '%3' -S -2000");
    EXPECT_EQ(tmuxPaneClosedNotice, "\r\n\x1b[2mtmux: pane closed\x1b[0m\r\n");
    // 2 for the line break, 4 for the dim code, 17 for the text, 4 for the reset and 2 for the
    // last line break make 29.
    EXPECT_EQ(tmuxPaneClosedNotice.size(), 29u);
    // The literal is split after \x1b because c is a hex digit and would otherwise be read as part
    // of the escape.
    EXPECT_EQ(tmuxNoPaneNotice("main:9"), "\x1b" "c\r\n\x1b[2mtmux: no pane main:9\x1b[0m\r\n");
}

TEST(PaneReplay, SplitCaptures) {
    auto height = [](int h, bool alternate) {
        TmuxPaneState s;
        s.height = h;
        s.alternate = alternate;
        return s;
    };
    struct Row {
        std::string name;
        Lines main, saved;
        TmuxPaneState state;
        // On the alternate screen the last height lines of main are the visible rows and the lines
        // before them are history; the last height lines of saved go behind that history. With
        // height 2, h1 a1 a2 and old m1 m2 give primary h1 m1 m2 and alternate a1 a2. A height of
        // 0 or less takes no rows from either, so only h1 remains.
        TmuxCaptures want;
    } rows[] = {
        {"main screen: everything is primary", {"h1", "s1", "s2"}, {"ignored"}, height(2, false), {{"h1", "s1", "s2"}, {}}},
        {"alternate: history, then the hidden screen; the visible screen apart",
         {"h1", "h2", "a1", "a2"}, {"m1", "m2"}, height(2, true), {{"h1", "h2", "m1", "m2"}, {"a1", "a2"}}},
        {"alternate: only the last rows of the saved screen",
         {"h1", "a1", "a2"}, {"old", "m1", "m2"}, height(2, true), {{"h1", "m1", "m2"}, {"a1", "a2"}}},
        {"alternate: main capture shorter than the pane",
         {"a1"}, {"m1", "m2"}, height(2, true), {{"m1", "m2"}, {"a1"}}},
        {"alternate: no saved screen", {"h1", "a1", "a2"}, {}, height(2, true), {{"h1"}, {"a1", "a2"}}},
        {"alternate: nothing captured", {}, {}, height(2, true), {{}, {}}},
        {"alternate: zero height", {"h1"}, {"m1"}, height(0, true), {{"h1"}, {}}},
        {"alternate: negative height", {"h1"}, {"m1"}, height(-5, true), {{"h1"}, {}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tmuxSplitCaptures(r.main, r.saved, r.state), r.want);
    }
}

// tmux writes a code only where a cell differs from the one before, also
// across lines; every line comes out with what it inherits.
TEST(PaneReplay, SplitCarriesRenditionAcrossLines) {
    const std::string e = "\x1b";
    TmuxPaneState mainScreen;
    mainScreen.height = 2;
    TmuxPaneState alt = mainScreen;
    // Used for the last row. There m0 is cut off as older than the two saved rows, yet its green
    // still reaches m1 and m2, so codes must be carried before lines are dropped. Red from h
    // reaches a1 and a2 but not the saved lines.
    alt.alternate = true;
    struct Row {
        std::string name;
        Lines main, saved;
        TmuxPaneState state;
        // In the first row, line one leaves bold, underline and two colours on, so B gets all of
        // them in one sequence. The 0;4 after B drops bold, and D therefore starts with 4 and the
        // colours. Line drawing is carried as well: a line that ends in it is closed with \x0f and
        // the next one reopened with \x0e. Even the empty last line gets its inherited codes.
        TmuxCaptures want;
    } rows[] = {
        // Real lines of tmux 3.3a's capture-pane -e.
        {"colours and attributes carried, then reset",
         {e + "[1;4m" + e + "[38;5;196m" + e + "[48;2;1;2;3mA", "B" + e + "[0;4m" + e + "[38;5;196m" + e + "[48;2;1;2;3mC",
          "D", e + "[0m" + e + "[39m" + e + "[49m\x0elqk", "x\x0fz", e + "[4:3mcurly", "c2" + e + "[58;5;4mu", ""},
         {}, mainScreen,
         {{e + "[1;4m" + e + "[38;5;196m" + e + "[48;2;1;2;3mA",
           e + "[1;4;38;5;196;48;2;1;2;3mB" + e + "[0;4m" + e + "[38;5;196m" + e + "[48;2;1;2;3mC",
           e + "[4;38;5;196;48;2;1;2;3mD", e + "[4;38;5;196;48;2;1;2;3m" + e + "[0m" + e + "[39m" + e + "[49m\x0elqk\x0f", "\x0ex\x0fz",
           e + "[4:3mcurly", e + "[4:3mc2" + e + "[58;5;4mu", e + "[4:3;58;5;4m"},
          {}}},
        {"each attribute turned off again",
         {e + "[1;2;3;4;5;7;8;9;53;31;42m", "a" + e + "[22;23;24;25;27;28;29;55m", "b" + e + "[39;49m", "c"},
         {}, mainScreen,
         {{e + "[1;2;3;4;5;7;8;9;53;31;42m", e + "[1;2;3;5;7;8;9;53;4;31;42ma" + e + "[22;23;24;25;27;28;29;55m",
           e + "[31;42mb" + e + "[39;49m", "c"},
          {}}},
        {"bright colours, empty reset, odd sequences left alone",
         {e + "[91;101m", e + "[m", e + "[?1h" + e + "[5X", e + "[38;5m"},
         {}, mainScreen,
         {{e + "[91;101m", e + "[91;101m" + e + "[m", e + "[?1h" + e + "[5X", e + "[38;5m"}, {}}},
        {"an overlong colour code is not carried",
         {e + "[38;5;" + std::string(40, '0') + "1m", "x"}, {}, mainScreen,
         {{e + "[38;5;" + std::string(40, '0') + "1m", "x"}, {}}},
        // The alternate rows continue the main capture's history; the
        // saved screen is a capture of its own.
        {"alternate: each capture carried on its own",
         {e + "[31mh", "a1", "a2"}, {e + "[32mm0", "m1", "m2"}, alt,
         {{e + "[31mh", e + "[32mm1", e + "[32mm2"}, {e + "[31ma1", e + "[31ma2"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tmuxSplitCaptures(r.main, r.saved, r.state), r.want);
    }
}

TEST(PaneReplay, CursorStyle) {
    struct Row {
        std::string shape;
        bool blinking;
        // These are the numbers of the terminal's cursor style sequence, odd for blinking and even
        // for steady. An unknown name, an empty one or one in other case gives no value, so no
        // style is sent.
        std::optional<int> want;
    } rows[] = {
        {"block", true, 1},     {"block", false, 2}, {"underline", true, 3}, {"underline", false, 4},
        {"bar", true, 5},       {"bar", false, 6},   {"default", true, std::nullopt},
        {"", false, std::nullopt}, {"Block", false, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.shape + (r.blinking ? " blinking" : ""));
        EXPECT_EQ(tmuxCursorStyle(r.shape, r.blinking), r.want);
    }
}

TEST(PaneReplay, Snapshot) {
    const std::string esc = "\x1b";
    // ESC c resets the terminal and ESC )0 loads the line-drawing characters as the second set.
    // The \x0e in captured lines switches to that set, so without this the boxes would come out as
    // letters.
    const std::string reset = esc + "c" + esc + ")0";
    TmuxPaneState plain = shellState();
    TmuxPaneState region = shellState();
    // Bounds count from 0 and the sequence counts from 1, so 0 to 19 is sent as 1;20. The full
    // region 0 to 23 of a 24-row pane is not sent.
    region.scrollLower = 19;
    TmuxPaneState lowerZero = shellState();
    lowerZero.scrollLower = 0;
    TmuxPaneState upperOnly = shellState();
    upperOnly.scrollUpper = 1;
    TmuxPaneState modes = shellState();
    modes.keypadCursor = modes.keypad = modes.insert = modes.mouseStandard = modes.mouseButton = modes.mouseAll =
        modes.mouseSgr = modes.mouseUtf8 = modes.bracketPaste = true;
    // Wrap is the one mode sent for being off, as ?7l; the other modes are sent when they are on.
    modes.wrap = false;
    modes.cursorShape = "bar";
    modes.cursorBlinking = true;
    TmuxPaneState hidden = shellState();
    hidden.cursorVisible = false;
    hidden.cursorShape = "underline";
    // With the region at rows 2 to 7, the cursor at row 3 is sent as row 3 - 2 + 1 = 2 and column
    // 4 as 5. The region and ?6h must come first, because turning origin mode on moves the cursor
    // and changes how rows are counted.
    TmuxPaneState origin = shellState();
    origin.origin = true;
    origin.scrollUpper = 2;
    origin.scrollLower = 7;
    origin.cursorY = 3;
    origin.cursorX = 4;
    TmuxPaneState alt = altState();
    alt.height = 2;
    alt.scrollUpper = 0;
    alt.scrollLower = 1;
    alt.keypadCursor = alt.keypad = alt.mouseButton = alt.mouseSgr = false;
    alt.cursorVisible = true;
    // The saved position, sent as 2;4, has to precede ?1049h, since that switch is what saves the
    // cursor. The visible rows are then placed one by one with their own positions, and the pane's
    // cursor comes last.
    alt.altSavedX = 3;
    alt.altSavedY = 1;
    alt.cursorX = 0;
    alt.cursorY = 1;
    TmuxPaneState huge = shellState();
    // Adding 1 to the largest int needs a wider type; the expected position is 2147483648.
    huge.cursorX = huge.cursorY = 2147483647;

    struct Row {
        std::string name;
        Lines primary, alternate;
        TmuxPaneState state;
        // Primary lines are joined with a line break and none follows the last one, because it
        // would scroll a full screen by a row. Each line ends in a reset so that its colours do
        // not run into the next.
        std::string want;
    } rows[] = {
        {"main screen: lines, reset after each, then the cursor",
         {"# ls", esc + "[31mred", ""}, {}, plain,
         reset + "# ls" + esc + "[0m\r\n" + esc + "[31mred" + esc + "[0m\r\n" + esc + "[0m" + esc + "[7;3H"},
        {"nothing captured", {}, {}, plain, reset + esc + "[7;3H"},
        {"a region short of the screen is sent", {"x"}, {}, region,
         reset + "x" + esc + "[0m" + esc + "[1;20r" + esc + "[7;3H"},
        {"a lower bound of 0 is the whole screen", {"x"}, {}, lowerZero, reset + "x" + esc + "[0m" + esc + "[7;3H"},
        {"a region that starts below the top is sent", {"x"}, {}, upperOnly,
         reset + "x" + esc + "[0m" + esc + "[2;24r" + esc + "[7;3H"},
        {"modes in order, then the cursor style", {"x"}, {}, modes,
         reset + "x" + esc + "[0m" + esc + "[?1h" + esc + "=" + esc + "[4h" + esc + "[?7l" + esc + "[?1000h" + esc +
             "[?1002h" + esc + "[?1003h" + esc + "[?1006h" + esc + "[?1005h" + esc + "[?2004h" + esc + "[5 q" + esc +
             "[7;3H"},
        {"hidden cursor", {"x"}, {}, hidden, reset + "x" + esc + "[0m" + esc + "[4 q" + esc + "[7;3H" + esc + "[?25l"},
        // Origin mode homes the cursor and counts rows from the region's top.
        {"origin mode before a region-relative cursor", {"x"}, {}, origin,
         reset + "x" + esc + "[0m" + esc + "[3;8r" + esc + "[?6h" + esc + "[2;5H"},
        {"alternate screen: history and hidden screen, saved cursor, switch, visible rows",
         {"h1", "m1", "m2"}, {"a1", "a2"}, alt,
         reset + "h1" + esc + "[0m\r\nm1" + esc + "[0m\r\nm2" + esc + "[0m" + esc + "[2;4H" + esc + "[?1049h" + esc +
             "[1;1Ha1" + esc + "[0m" + esc + "[2;1Ha2" + esc + "[0m" + esc + "[2;1H"},
        {"alternate screen: only the last rows are drawn", {}, {"old", "a1", "a2"}, alt,
         reset + esc + "[2;4H" + esc + "[?1049h" + esc + "[1;1Ha1" + esc + "[0m" + esc + "[2;1Ha2" + esc + "[0m" +
             esc + "[2;1H"},
        {"alternate screen with fewer rows than the pane", {}, {"a1"}, alt,
         reset + esc + "[2;4H" + esc + "[?1049h" + esc + "[1;1Ha1" + esc + "[0m" + esc + "[2;1H"},
        {"positions do not overflow", {}, {}, huge, reset + esc + "[2147483648;2147483648H"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tmuxPaneSnapshot(r.primary, r.alternate, r.state), r.want);
    }
}

// --- Against real tmux: a pane captured with our commands and replayed into
// a fresh pane of the same size (tmux as the client's terminal) comes out
// the same: state, history and screen, and the screen behind the alternate one.

struct PaneCapture {
    // Stays at its default when the state line could not be read.
    TmuxPaneState state;
    Lines main, saved;
};

// Sends the three commands as one request and matches the replies by position: state, main
// capture, saved screen. A failure is recorded and whatever was filled in so far is returned, so
// the calling test goes on.
PaneCapture capturePane(testing::TmuxControlClient& c, const std::string& pane) {
    auto r = c.command(
        joinTmuxCommands({tmuxPaneStateCommand(pane), tmuxCaptureCommand(pane), tmuxSavedScreenCaptureCommand(pane)}),
        3);
    PaneCapture p;
    // The state reply needs a line because lines[0] is read below. The captures may be empty, as
    // the saved one can be for a pane without an alternate screen.
    if (r.size() != 3 || r[0].lines.empty()) {
        ADD_FAILURE() << "no capture of " << pane;
        return p;
    }
    auto s = parseTmuxPaneState(r[0].lines[0]);
    EXPECT_TRUE(s) << r[0].lines[0];
    if (s) p.state = *s;
    p.main = r[1].lines;
    p.saved = r[2].lines;
    return p;
}

// Finds the id of the first pane in the session's window 0; an empty string means there was no
// single reply or no such pane.
std::string paneOf(testing::TmuxControlClient& c, const std::string& session) {
    auto r = c.command(tmuxFindPaneCommand(session + ":0.0"));
    if (r.size() != 1) return {};
    auto l = parseTmuxPaneLookup(r[0]);
    return l ? l->pane : std::string();
}

// Waits until the pane's program has reached its final `exec sleep`.
void waitForSleep(testing::TmuxControlClient& c, const std::string& pane) {
    // 400 tries with 25 ms between them give the program about ten seconds.
    for (int i = 0; i < 400; ++i) {
        auto r = c.command("display -p -t " + tmuxQuote(pane) + " '#{pane_current_command}'");
        // The exec replaces the shell, so sleep becomes the current command only after all the
        // output before it was written.
        if (r.size() == 1 && r[0].lines == Lines{"sleep"}) return;
        std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << pane << " never reached sleep";
}

// The source is the pane the program drew in, the replayed one is the pane that printed the
// snapshot.
struct RoundTrip {
    PaneCapture source, replayed;
    std::string snapshot;
};

// Runs the program in one pane, turns its capture into a snapshot and prints that in a second
// pane. Server and directory are set up outside the inner block, so the control client is gone
// before the directory is removed and the server object ends.
RoundTrip roundTrip(const std::string& program, int width, int height) {
    testing::TmuxTestServer server;
    auto dir = std::filesystem::temp_directory_path() / testing::uniqueTmuxName();
    std::filesystem::create_directories(dir);
    RoundTrip rt;
    {
        testing::TmuxControlClient c(server.name, "ctl");
        const std::string w = std::to_string(width), h = std::to_string(height);
        // The size is given explicitly because a detached session has no terminal to take it from.
        // The sleep keeps the pane open for the capture.
        testing::runTmux(server.name, {"new-session", "-d", "-s", "src", "-x", w, "-y", h,
                                                 program + "; exec sleep 1000"});
        std::string src = paneOf(c, "src");
        waitForSleep(c, src);
        rt.source = capturePane(c, src);

        auto split = tmuxSplitCaptures(rt.source.main, rt.source.saved, rt.source.state);
        rt.snapshot = tmuxPaneSnapshot(split.primary, split.alternate, rt.source.state);
        // Binary mode keeps the line breaks as written, and the temporary stream is closed at the
        // end of this statement, so the file is complete before cat reads it.
        std::ofstream(dir / "replay", std::ios::binary) << rt.snapshot;
        // Wrapping, cursor position and scroll region depend on the size, so this pane gets the
        // same one as the source.
        testing::runTmux(server.name, {"new-session", "-d", "-s", "dst", "-x", w, "-y", h,
                                                 "cat '" + (dir / "replay").string() + "'; exec sleep 1000"});
        std::string dst = paneOf(c, "dst");
        waitForSleep(c, dst);
        rt.replayed = capturePane(c, dst);
        EXPECT_EQ(c.close(), 0);
    }
    std::filesystem::remove_all(dir);
    return rt;
}

void expectSamePane(const RoundTrip& rt) {
    TmuxPaneState want = rt.source.state, got = rt.replayed.state;
    // Two panes on one server cannot share ids, so these are blanked; every other state field has
    // to match.
    want.pane = want.window = want.session = got.pane = got.window = got.session = "";
    EXPECT_EQ(got, want);
    EXPECT_EQ(rt.replayed.main, rt.source.main);
    EXPECT_EQ(rt.replayed.saved, rt.source.saved);
}

TEST(PaneReplay, RoundTripMainScreenWithHistory) {
    // More lines than the pane holds, colours, a wide character, a line
    // longer than the pane, a scroll region and a hidden cursor.
    auto rt = roundTrip("seq 1 30; printf '\\033[1;31mred\\033[0m \\033[42mgreen\\033[0m caf\\303\\251 "
                        "\\344\\270\\255\\n'; printf '%060d\\n' 7; printf '\\033[2;9r\\033[?25l\\033[5;3Hmid'",
                        40, 10);
    // More lines than the 10 rows prove that history was captured, so the comparison covers it as
    // well.
    EXPECT_GT(rt.source.main.size(), 10u);
    // The program set rows 2 to 9 counting from 1, which tmux reports as 1 to 8.
    EXPECT_EQ(rt.source.state.scrollUpper, 1);
    EXPECT_FALSE(rt.source.state.cursorVisible);
    expectSamePane(rt);
}

TEST(PaneReplay, RoundTripAlternateScreen) {
    // A shell's history and prompt behind a full-screen program that drew in
    // colour and set keypad and mouse modes and a scroll region.
    auto rt = roundTrip("seq 1 25; printf 'prompt$ '; printf '\\033[?1049h\\033[2J\\033[Hfull\\033[31mred\\033[0m"
                        "\\033[4;1Hrow four\\033[3;8r\\033[?1h\\033=\\033[?1002h\\033[?1006h\\033[4h\\033[?7l"
                        "\\033[6;5H'",
                        40, 10);
    EXPECT_TRUE(rt.source.state.alternate);
    // The switch to the alternate screen saved the cursor right after "prompt$ ", which is 8
    // characters long.
    EXPECT_EQ(rt.source.state.altSavedX, 8);
    EXPECT_TRUE(rt.source.state.keypad);
    EXPECT_FALSE(rt.source.state.wrap);
    expectSamePane(rt);
}

// Colours that run over several lines and line-drawing characters: tmux
// writes their codes only where they start.
TEST(PaneReplay, RoundTripCarriedColoursAndLineDrawing) {
    auto rt = roundTrip("printf '\\033[44;33mblue\\nstill blue\\033[0m\\n\\033(0lqqk\\nx  x\\033(B end\\n'; "
                        "printf '\\033[?1049h\\033[1;4;35mtop\\nnext\\033[0m'",
                        40, 6);
    // Confirms that both captures matter here: the blue lines and the box are on the hidden
    // screen, the bold rows on the visible one.
    EXPECT_TRUE(rt.source.state.alternate);
    expectSamePane(rt);
}

TEST(PaneReplay, RoundTripOriginMode) {
    auto rt = roundTrip("seq 1 5; printf '\\033[3;8r\\033[?6h\\033[2;5Hx'", 40, 10);
    EXPECT_TRUE(rt.source.state.origin);
    // The program moved to row 2 of a region that starts at row 2 counting from 0, so tmux reports
    // the absolute row 2 + 1 = 3. Column 5 is index 4, and printing the x moves the cursor on to
    // 5.
    EXPECT_EQ(rt.source.state.cursorY, 3);
    EXPECT_EQ(rt.source.state.cursorX, 5);
    expectSamePane(rt);
}

}  // namespace
}  // namespace zembu::bridge
