/*
 * Checks setHerdrSidebarMode, which takes the text of a config file and a mode and returns the
 * edited text, with no file involved. The first test compares the complete result for a table of
 * inputs, so a change to any unrelated byte fails it. The second feeds the result back in and
 * expects it unchanged. Together they describe a line editor rather than a parser that rewrites
 * the file: comments, spacing and other tables survive as they were.
 */
#include "hostaccess/herdr_config.hpp"

#include <gtest/gtest.h>

namespace zembu::bridge {
namespace {

// Within each [ui] table, the first line that gives the key a quoted value has that value
// replaced. Failing that, a new line goes right under the header. With no [ui] table at all, one
// is appended after a blank line, or without the blank line when the input is empty or only a
// byte-order mark. A replaced line keeps its CRLF, but an inserted line ends in a plain LF even in
// a CRLF file.
TEST(HerdrConfigEdit, SetsTheSidebarModeLineByLine) {
    // The rows are independent of each other, so a new case can go anywhere. Near misses such as
    // [[ui]], [ui.sub] and a longer key belong here too, since a loose match would edit the wrong
    // line.
    struct Row {
        const char* name;
        std::string in;
        const char* mode;
        // The whole expected text, including line ends. An input without a final LF is expected to
        // gain one.
        std::string want;
    } rows[] = {
        {"empty file", "", "hidden", "[ui]\nsidebar_collapsed_mode = \"hidden\"\n"},
        {"only another table", "[keys]\nprefix = \"C-b\"\n", "compact",
         "[keys]\nprefix = \"C-b\"\n\n[ui]\nsidebar_collapsed_mode = \"compact\"\n"},
        {"single-quoted value with a comment", "[ui]\ntheme = \"dark\"\nsidebar_collapsed_mode = 'compact'  # mine\n",
         "hidden", "[ui]\ntheme = \"dark\"\nsidebar_collapsed_mode = \"hidden\"  # mine\n"},
        {"spacing around the key kept", "[ui]\n\t sidebar_collapsed_mode\t=  \"x\"\n", "hidden",
         "[ui]\n\t sidebar_collapsed_mode\t=  \"hidden\"\n"},
        {"key missing: right under the header", "# top\n[ui]\ntheme = \"dark\"\n\n[keys]\nx = 1\n", "compact",
         "# top\n[ui]\nsidebar_collapsed_mode = \"compact\"\ntheme = \"dark\"\n\n[keys]\nx = 1\n"},
        {"byte-order mark kept", "\xEF\xBB\xBF[ui]\nsidebar_collapsed_mode = \"compact\"\n", "hidden",
         "\xEF\xBB\xBF[ui]\nsidebar_collapsed_mode = \"hidden\"\n"},
        {"byte-order mark alone", "\xEF\xBB\xBF", "hidden", "\xEF\xBB\xBF[ui]\nsidebar_collapsed_mode = \"hidden\"\n"},
        {"no final LF", "[ui]\nsidebar_collapsed_mode = \"compact\"", "hidden",
         "[ui]\nsidebar_collapsed_mode = \"hidden\"\n"},
        {"no final LF, no [ui]", "a = 1", "hidden", "a = 1\n\n[ui]\nsidebar_collapsed_mode = \"hidden\"\n"},
        {"CRLF lines stay CRLF", "[ui]\r\ntheme = 'x'\r\nsidebar_collapsed_mode = \"compact\"\r\n[keys]\r\n", "hidden",
         "[ui]\r\ntheme = 'x'\r\nsidebar_collapsed_mode = \"hidden\"\r\n[keys]\r\n"},
        {"CRLF header without the key", "[ui]\r\ntheme = 'x'\r\n", "hidden",
         "[ui]\r\nsidebar_collapsed_mode = \"hidden\"\ntheme = 'x'\r\n"},
        {"every [ui] table", "[ui]\nsidebar_collapsed_mode = \"compact\"\n[keys]\n[ui]\nfont = 1\n", "hidden",
         "[ui]\nsidebar_collapsed_mode = \"hidden\"\n[keys]\n[ui]\nsidebar_collapsed_mode = \"hidden\"\nfont = 1\n"},
        {"[ui] straight after [ui]", "[ui]\n[ui]\n", "compact",
         "[ui]\nsidebar_collapsed_mode = \"compact\"\n[ui]\nsidebar_collapsed_mode = \"compact\"\n"},
        {"only the first key line of a table", "[ui]\nsidebar_collapsed_mode = 'a'\nsidebar_collapsed_mode = 'b'\n",
         "hidden", "[ui]\nsidebar_collapsed_mode = \"hidden\"\nsidebar_collapsed_mode = 'b'\n"},
        {"unquoted value: a new line beside it", "[ui]\nsidebar_collapsed_mode = hidden\n", "compact",
         "[ui]\nsidebar_collapsed_mode = \"compact\"\nsidebar_collapsed_mode = hidden\n"},
        {"unclosed quote is not a value", "[ui]\nsidebar_collapsed_mode = \"hidden\n", "compact",
         "[ui]\nsidebar_collapsed_mode = \"compact\"\nsidebar_collapsed_mode = \"hidden\n"},
        {"a longer key is another key", "[ui]\nsidebar_collapsed_modes = \"x\"\n", "hidden",
         "[ui]\nsidebar_collapsed_mode = \"hidden\"\nsidebar_collapsed_modes = \"x\"\n"},
        {"[ui.sub] is not [ui]", "[ui.sub]\nsidebar_collapsed_mode = \"compact\"\n", "hidden",
         "[ui.sub]\nsidebar_collapsed_mode = \"compact\"\n\n[ui]\nsidebar_collapsed_mode = \"hidden\"\n"},
        {"[[ui]] is not [ui]", "[[ui]]\nsidebar_collapsed_mode = \"compact\"\n", "hidden",
         "[[ui]]\nsidebar_collapsed_mode = \"compact\"\n\n[ui]\nsidebar_collapsed_mode = \"hidden\"\n"},
        {"[ui] with something after it is not a header", "[ui] x = 1\n", "hidden",
         "[ui] x = 1\n\n[ui]\nsidebar_collapsed_mode = \"hidden\"\n"},
        {"the key of another table is left", "[ui]\n[ui.sub]\nsidebar_collapsed_mode = \"compact\"\n", "hidden",
         "[ui]\nsidebar_collapsed_mode = \"hidden\"\n[ui.sub]\nsidebar_collapsed_mode = \"compact\"\n"},
        {"indented header with a comment", "  [ui]\t# look\nsidebar_collapsed_mode = \"compact\"\n", "hidden",
         "  [ui]\t# look\nsidebar_collapsed_mode = \"hidden\"\n"},
        {"inline table and comments untouched",
         "# keep me\n[ui]  \nfont = { family = \"mono\", size = 12 } # inline\nsidebar_collapsed_mode = \"compact\"\n"
         "[other]\nsidebar_collapsed_mode = \"compact\"\n",
         "hidden",
         "# keep me\n[ui]  \nfont = { family = \"mono\", size = 12 } # inline\nsidebar_collapsed_mode = \"hidden\"\n"
         "[other]\nsidebar_collapsed_mode = \"compact\"\n"},
        {"a key at the top level is not in [ui]", "sidebar_collapsed_mode = \"compact\"\n", "hidden",
         "sidebar_collapsed_mode = \"compact\"\n\n[ui]\nsidebar_collapsed_mode = \"hidden\"\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // An unquoted or unclosed value is not recognised, so `sidebar_collapsed_mode = hidden`
        // stays in place and a quoted line is put above it. On a later run that quoted line is the
        // first match, which keeps the file from growing.
        EXPECT_EQ(setHerdrSidebarMode(r.in, r.mode), r.want);
    }
}

// Applying a mode may happen repeatedly on the same file, so a second pass must not add another
// line, table or blank line.
TEST(HerdrConfigEdit, TheSameModeAgainChangesNothing) {
    // These cover the different paths: an empty text, a missing table with no final LF, an
    // existing value behind a byte-order mark with CRLF lines, and two [ui] tables around a
    // [[ui]].
    const std::string inputs[] = {
        "",
        "[keys]\nx = 1",
        "\xEF\xBB\xBF# c\r\n[ui]  # c\r\nsidebar_collapsed_mode = 'compact' # c\r\n",
        "[ui]\ntheme = 1\n[[ui]]\n[ui]\n",
    };
    for (const auto& in : inputs) {
        SCOPED_TRACE(in);
        for (const char* mode : {"hidden", "compact"}) {
            // The first pass may change the text; only the second must not. For the empty input,
            // `once` is the [ui] header plus the key line, and the next call has to find that line
            // and leave it as it is.
            std::string once = setHerdrSidebarMode(in, mode);
            EXPECT_EQ(setHerdrSidebarMode(once, mode), once);
        }
    }
}

}  // namespace
}  // namespace zembu::bridge
