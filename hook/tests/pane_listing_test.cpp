/*
 * Feeds hand-made tmux output to the parser that groups panes into windows and sessions, and
 * checks the result both as structures and as JSON. The helpers build on each other: one joins
 * fields into a line, and two more use it for a valid pane line and for a line with one field
 * replaced. Malformed lines must be counted and skipped without losing the valid ones around them.
 * The last tests check the format string given to tmux and the rules for new session names.
 */
#include "listing/pane_listing.hpp"
#include "listing/tmux_servers.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace zembu::hook {
namespace {

// One line as tmux prints it for paneListFormat().
std::string line(std::vector<std::string> fields) {
    // The separator goes before every field but the first, so 19 fields give 18 separators.
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\x1f" : "") + fields[i];
    return out + "\n";
}

// A window of 161x24 split in two side by side; `pane` is its right half.
constexpr const char* splitLayout = "b25d,161x24,0,0{80x24,0,0,1,80x24,81,0,2}";

// The pane number serves twice: "5" becomes the id %5 and the index 5. Only window "0" is marked
// active. The pane starts at column 81 because the left half takes columns 0 to 79 and the border
// column 80.
std::string pane(std::string session, std::string window, std::string pane, std::string title = "t") {
    return line({session, "1", "1700000000", window, "w" + window, window == "0" ? "1" : "0", "1700000100", "161",
                 "24", splitLayout, "%" + pane, pane, "1", "80", "24", "81", "0", "bash", title});
}

// A valid line with field `at` (counted from 0) replaced by `value`.
std::string withField(std::size_t at, std::string value) {
    // Holds 19 fields, so `at` runs from 0 to 18. The session's activity is field 2; field 6 is
    // the activity reported for both the window and the pane.
    std::vector<std::string> f = {"s", "0", "5", "1", "w", "1", "6", "80", "24", "l",
                                  "%1", "0", "1", "80", "24", "0", "0", "bash", "t"};
    f[at] = std::move(value);
    return line(f);
}

TEST(PaneListing, GroupsBySessionAndWindowInOrder) {
    const std::string out = pane("main", "0", "0") + pane("main", "0", "1") + pane("main", "2", "5") +
                            pane("other", "0", "7", "vim: a\tb");
    // Four lines become two sessions: main with panes 0 and 1 in window 0 and pane 5 in window 2,
    // and other with pane 7.
    const PaneListing l = parsePaneListing(out);
    EXPECT_EQ(l.skippedLines, 0);
    ASSERT_EQ(l.sessions.size(), 2u);
    EXPECT_EQ(l.sessions[0].name, "main");
    EXPECT_EQ(l.sessions[0].attached, 1);
    EXPECT_EQ(l.sessions[0].activity, 1700000000);
    ASSERT_EQ(l.sessions[0].windows.size(), 2u);
    EXPECT_EQ(l.sessions[0].windows[0].index, 0);
    EXPECT_TRUE(l.sessions[0].windows[0].active);
    EXPECT_EQ(l.sessions[0].windows[0].panes.size(), 2u);
    EXPECT_EQ(l.sessions[0].windows[1].index, 2);
    EXPECT_FALSE(l.sessions[0].windows[1].active);
    EXPECT_EQ(l.sessions[0].windows[1].width, 161);
    EXPECT_EQ(l.sessions[0].windows[1].height, 24);
    EXPECT_EQ(l.sessions[0].windows[1].layout, splitLayout);
    const PaneInfo& p = l.sessions[1].windows[0].panes[0];
    EXPECT_EQ(p.id, "%7");
    EXPECT_EQ(p.index, 7);
    // The tab survives because fields are split at the 0x1f character, not at white space.
    EXPECT_EQ(p.title, "vim: a\tb");
    EXPECT_EQ(p.width, 80);
    EXPECT_EQ(p.height, 24);
    EXPECT_EQ(p.left, 81);
    EXPECT_EQ(p.top, 0);
    EXPECT_EQ(p.currentCommand, "bash");
    EXPECT_EQ(p.activity, 1700000100);
}

TEST(PaneListing, EmptyValuesAndCrLf) {
    std::string out = line({"s", "0", "5", "1", "", "1", "6", "1", "1", "", "%1", "0", "1", "1", "1", "0", "0", "", ""});
    // Puts the CR just before the final newline. The title is the last field and empty here, so a
    // CR left on the line would show up as the title.
    out.insert(out.size() - 1, "\r");
    const PaneListing l = parsePaneListing(out);
    ASSERT_EQ(l.sessions.size(), 1u);
    EXPECT_EQ(l.sessions[0].windows[0].name, "");
    EXPECT_EQ(l.sessions[0].windows[0].layout, "");
    EXPECT_EQ(l.sessions[0].windows[0].panes[0].title, "");
}

TEST(PaneListing, MalformedLinesAreSkipped) {
    // Each entry breaks one rule. The cut to 40 characters leaves 18 of the 19 fields: the first
    // 17 with their separators take 39, and one letter of the command follows.
    const std::vector<std::string> bad = {
        "no separators at all",
        withField(0, "s").substr(0, 40),  // too few
        withField(18, "t\x1f" "extra"),  // too many
        withField(0, ""),  // no session
        withField(10, "1"),  // id without %
        withField(3, "x"),  // window index
        withField(5, "2"),  // flag
        withField(7, "-80"),  // window width
        withField(8, "24x"),  // window height
        withField(13, "-80"),  // pane width
        withField(14, "2x"),  // pane height
        withField(15, ""),  // pane left
        withField(16, "-1"),  // pane top
        withField(2, ""),  // activity
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b);
        // An entry without its own newline gets one; otherwise it would run into the valid line
        // after it and spoil that too. The valid line shows that parsing goes on after a skip.
        const PaneListing l = parsePaneListing(b + (b.ends_with('\n') ? "" : "\n") + pane("ok", "0", "0"));
        EXPECT_EQ(l.skippedLines, 1);
        ASSERT_EQ(l.sessions.size(), 1u);
        EXPECT_EQ(l.sessions[0].name, "ok");
    }
    // Empty input and blank lines give an empty listing, not a nameless session.
    EXPECT_TRUE(parsePaneListing("").sessions.empty());
    EXPECT_TRUE(parsePaneListing("\n\n").sessions.empty());
}

TEST(PaneListing, Json) {
    // The quote in the title must come out escaped. Comparing the serialized text also pins the
    // order of the keys.
    const auto v = toJson(parsePaneListing(pane("s", "0", "3", "x\"y")));
    EXPECT_EQ(boost::json::serialize(v),
              R"([{"name":"s","attached":1,"activity":1700000000,"windows":[{"index":0,"name":"w0","active":true,)"
              R"("activity":1700000100,"width":161,"height":24,"layout":"b25d,161x24,0,0{80x24,0,0,1,80x24,81,0,2}",)"
              R"("panes":[{"id":"%3","index":3,"active":true,"title":"x\"y","width":80,"height":24,"left":81,)"
              R"("top":0,"currentCommand":"bash","activity":1700000100}]}]}])");
}

TEST(PaneListing, FormatHasOneFieldPerValue) {
    const std::string_view f = paneListFormat();
    // Ties the format to the parser: 18 separators make 19 fields, with one # for each, the same
    // number that withField() builds.
    EXPECT_EQ(std::count(f.begin(), f.end(), '\x1f'), 18);
    EXPECT_EQ(std::count(f.begin(), f.end(), '#'), 19);
}

}  // namespace
// The length limit lies between the two long rows: 100 letters pass and 101 do not. Letters
// outside ASCII are allowed, while a leading dash, which a command could read as an option, is
// refused.
TEST(NewSessionName, Table) {
    const struct {
        std::string name;
        bool valid;
    } rows[] = {
        {"work", true},          {"my-session_2", true}, {"é日本", true},        {std::string(100, 'a'), true},
        {"", false},             {std::string(101, 'a'), false}, {"-t", false},  {"a b", false},
        {"a;b", false},          {"a|b", false},         {"a&b", false},        {"$(x)", false},
        {"a`b`", false},         {"a.b", false},         {"a:b", false},        {"a\tb", false},
        {"a\nb", false},         {std::string("a\x01b"), false}, {"a\x7f", false},
    };
    for (const auto& r : rows) EXPECT_EQ(validNewSessionName(r.name), r.valid) << r.name;
}

}  // namespace zembu::hook
