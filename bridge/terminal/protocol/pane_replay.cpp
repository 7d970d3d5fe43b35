/*
 * Turns what tmux reports about one pane into a single string of terminal output that redraws the
 * pane in a client terminal. The command builders write the text to send to tmux; the state reply
 * then goes through parseTmuxPaneState, and the captured lines through tmuxSplitCaptures. Both
 * results meet in tmuxPaneSnapshot, which depends on the split having made each line independent
 * of the one before it. The functions share no state, so a snapshot is only as consistent as the
 * replies it is built from.
 */
#include "terminal/protocol/pane_replay.hpp"

#include <algorithm>
#include <charconv>

namespace zembu::bridge {

namespace {

// Must match both the number of fields in tmuxPaneStateFormat and the indices read in
// parseTmuxPaneState; if the format alone gains a field, no reply parses any more.
constexpr std::size_t paneStateFields = 26;

// Sizes and positions are never negative; anything but plain digits that fit
// (tmux 3.3 writes 4294967295 for "not set") reads as 0.
int number(std::string_view s) {
    // std::from_chars alone would accept "-5" and read "12a" as 12, so the text is checked for
    // plain digits first.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() ? v : 0;
}

bool flag(std::string_view s) { return s == "1"; }

// The last `n` lines of `lines` (all of them when there are fewer).
std::vector<std::string> lastLines(const std::vector<std::string>& lines, std::size_t n) {
    // The min keeps the iterator inside the vector: asking for 5 of 3 lines starts at begin().
    return {lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end()};
}

std::vector<std::string> withoutLastLines(const std::vector<std::string>& lines, std::size_t n) {
    return {lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size()))};
}

// A negative height cast straight to size_t would become a huge line count.
std::size_t rows(const TmuxPaneState& s) { return s.height > 0 ? static_cast<std::size_t>(s.height) : 0; }

// "ESC[a;bH" and friends; 1-based positions from 0-based ones, in 64 bits so
// no value tmux sends can overflow.
std::string csi2(long long a, long long b, char final) {
    return "\x1b[" + std::to_string(a) + ";" + std::to_string(b) + final;
}

// The graphic rendition and character set that tmux's "capture-pane -e"
// leaves in effect at the end of a line: it writes a code only where a cell
// differs from the one before, so a line can start in the colours of the
// previous one.
class Rendition {
public:
    // Updates the state from one line. The state carries over between calls, so lines have to be
    // scanned in capture order.
    void scan(std::string_view line) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\x0e') {
                shifted_ = true;
            } else if (line[i] == '\x0f') {
                shifted_ = false;
            } else if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
                // Parameter and intermediate bytes lie in 0x20-0x3f; the first byte outside that
                // range is the one that ends the sequence.
                std::size_t end = i + 2;
                while (end < line.size() && line[end] >= 0x20 && line[end] <= 0x3f) ++end;
                // The sequence is cut off by the end of the line: without a final byte its meaning
                // is unknown, so the state stays as it is.
                if (end == line.size()) return;
                std::string_view params = line.substr(i + 2, end - i - 2);
                // The check on characters keeps out private sequences that also end in 'm', such
                // as "ESC[>4;1m", which set no colour or attribute.
                if (line[end] == 'm' && params.find_first_not_of("0123456789;:") == std::string_view::npos)
                    apply(params);
                // Leaves i on the final byte; the loop's own increment steps past it.
                i = end;
            }
        }
    }

    // What puts a fresh line into this state; empty for the default.
    std::string prefix() const {
        // Builds one sequence that is correct only from the default rendition, since it lists what
        // is on and nothing that is off. Bold with a red foreground gives "ESC[1;31m".
        std::string codes;
        auto add = [&codes](std::string_view c) {
            if (c.empty()) return;
            if (!codes.empty()) codes += ';';
            codes += c;
        };
        // Entry i is the code for bit i of attrs_, as apply() sets it; reordering one side without
        // the other would replay the wrong attributes.
        static constexpr std::string_view names[] = {"1", "2", "3", "5", "7", "8", "9", "53"};
        for (std::size_t i = 0; i < std::size(names); ++i)
            if (attrs_ & (1u << i)) add(names[i]);
        add(underline_);
        add(fg_);
        add(bg_);
        add(underlineColour_);
        std::string out;
        // With no codes nothing is written, because "ESC[m" would itself be a reset.
        if (!codes.empty()) out = "\x1b[" + codes + "m";
        if (shifted_) out += '\x0e';
        return out;
    }

    bool shifted() const { return shifted_; }

private:
    // Splits the parameters at ';' and applies them from left to right, so later codes win.
    // "1;38;5;196" sets bold and then the foreground "38;5;196". Empty parameters give one empty
    // word, which number() reads as 0: a reset, just what "ESC[m" means.
    void apply(std::string_view params) {
        std::vector<std::string_view> p;
        for (;;) {
            std::size_t semi = params.find(';');
            p.push_back(params.substr(0, semi));
            if (semi == std::string_view::npos) break;
            params.remove_prefix(semi + 1);
        }
        for (std::size_t i = 0; i < p.size(); ++i) {
            std::string_view t = p[i];
            std::size_t colon = t.find(':');
            int n = number(t.substr(0, colon));
            // In the colon form the whole value sits in one word, such as "4:3" or "38:2::1:2:3",
            // so it is stored as written. "4:0" means no underline and empties the slot.
            if (colon != std::string_view::npos) {
                if (n == 4) set(underline_, t == "4:0" ? std::string_view() : t);
                if (n == 38) set(fg_, t);
                if (n == 48) set(bg_, t);
                if (n == 58) set(underlineColour_, t);
                continue;
            }
            if (n == 38 || n == 48 || n == 58) {
                // 38;5;N or 38;2;R;G;B: the colour takes the next words.
                std::size_t take = 0;
                if (i + 1 < p.size() && p[i + 1] == "5") take = 2;
                if (i + 1 < p.size() && p[i + 1] == "2") take = 4;
                // A sequence that ends early has fewer words left than the colour needs; the min
                // stops the copy at the last one.
                take = std::min(take, p.size() - 1 - i);
                std::string c(t);
                for (std::size_t k = 1; k <= take; ++k) c += ";" + std::string(p[i + k]);
                // Skips the words the colour used. Otherwise the 5 and the 1 in "38;5;1" would be
                // read again as blink and bold.
                i += take;
                if (n == 38) set(fg_, c);
                if (n == 48) set(bg_, c);
                if (n == 58) set(underlineColour_, c);
                continue;
            }
            switch (n) {
                case 0: reset(); break;
                case 1: attrs_ |= 1u << 0; break;
                case 2: attrs_ |= 1u << 1; break;
                case 3: attrs_ |= 1u << 2; break;
                // Underline is kept as code text and not as a bit because its styles replace each
                // other: 21 after 4 leaves just "21".
                case 4: underline_ = "4"; break;
                case 21: underline_ = "21"; break;
                // Both blink speeds share one bit, so a rapid blink is replayed as code 5.
                case 5: case 6: attrs_ |= 1u << 3; break;
                case 7: attrs_ |= 1u << 4; break;
                case 8: attrs_ |= 1u << 5; break;
                case 9: attrs_ |= 1u << 6; break;
                case 53: attrs_ |= 1u << 7; break;
                // Code 22 ends bold and dim together; neither has an off code of its own.
                case 22: attrs_ &= ~((1u << 0) | (1u << 1)); break;
                case 23: attrs_ &= ~(1u << 2); break;
                case 24: underline_.clear(); break;
                case 25: attrs_ &= ~(1u << 3); break;
                case 27: attrs_ &= ~(1u << 4); break;
                case 28: attrs_ &= ~(1u << 5); break;
                case 29: attrs_ &= ~(1u << 6); break;
                case 55: attrs_ &= ~(1u << 7); break;
                case 39: fg_.clear(); break;
                case 49: bg_.clear(); break;
                case 59: underlineColour_.clear(); break;
                default:
                    // The eight basic colours and their bright variants; other unknown codes
                    // change nothing.
                    if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) set(fg_, t);
                    if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) set(bg_, t);
            }
        }
    }

    // Every line repeats what it inherits, so a code far longer than any
    // colour (padded with zeros) is not carried.
    static void set(std::string& slot, std::string_view code) {
        // The limit leaves ample room: "38;2;255;255;255" has 16 characters. A longer code leaves
        // the slot with its earlier value.
        if (code.size() <= 32) slot = code;
    }

    // Leaves shifted_ alone: SGR 0 resets colours and attributes but not the character set, which
    // SO and SI switch.
    void reset() {
        attrs_ = 0;
        underline_.clear();
        fg_.clear();
        bg_.clear();
        underlineColour_.clear();
    }

    bool shifted_ = false;
    unsigned attrs_ = 0;
    // Each holds its SGR code as text, ready for prefix() to join; empty means the default.
    std::string underline_, fg_, bg_, underlineColour_;
};

// Each line made to stand alone: it starts with the rendition that tmux
// carried over from the line before and leaves the character set unshifted,
// so lines can be drawn apart, or after lines of another capture.
std::vector<std::string> standAlone(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    Rendition r;
    for (const auto& l : lines) {
        // The prefix has to be taken before scan() moves the state to the end of this line. After
        // "ESC[31mred", a plain "more" becomes "ESC[31mmore".
        std::string line = r.prefix() + l;
        r.scan(l);
        // Shifts back at the end of the line; if the next line continues in line drawing, its
        // prefix shifts out again.
        if (r.shifted()) line += '\x0f';
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace

// The order is the contract with parseTmuxPaneState, which picks the fields by index.
const std::string_view tmuxPaneStateFormat =
    "#{pane_id}|#{window_id}|#{session_id}|#{pane_width}|#{pane_height}|#{alternate_on}|#{alternate_saved_x}|"
    "#{alternate_saved_y}|#{cursor_x}|#{cursor_y}|#{cursor_flag}|#{cursor_shape}|#{cursor_blinking}|"
    "#{scroll_region_upper}|#{scroll_region_lower}|#{keypad_cursor_flag}|#{keypad_flag}|#{insert_flag}|"
    "#{wrap_flag}|#{origin_flag}|#{mouse_standard_flag}|#{mouse_button_flag}|#{mouse_all_flag}|"
    "#{mouse_sgr_flag}|#{mouse_utf8_flag}|#{bracket_paste_flag}";

// Contains no reset, unlike tmuxNoPaneNotice, so the pane's last contents stay on the screen above
// it.
const std::string_view tmuxPaneClosedNotice = "\r\n\x1b[2mtmux: pane closed\x1b[0m\r\n";

std::string tmuxPaneStateCommand(std::string_view paneId) {
    return "display -p -t " + tmuxQuote(paneId) + " " + tmuxQuote(tmuxPaneStateFormat);
}

std::string tmuxCaptureCommand(std::string_view paneId) {
    // -S sets the first line and there is no -E, so the capture runs to the bottom of the visible
    // screen. tmuxSplitCaptures relies on this when it takes the last lines as the screen.
    return "capture-pane -p -e -t " + tmuxQuote(paneId) + " -S -" + std::to_string(tmuxReplayHistory);
}

std::string tmuxSavedScreenCaptureCommand(std::string_view paneId) {
    // -a selects the saved screen, and -q keeps tmux from reporting an error when there is none.
    return "capture-pane -p -e -a -q -t " + tmuxQuote(paneId) + " -S -" + std::to_string(tmuxReplayHistory);
}

std::optional<TmuxPaneState> parseTmuxPaneState(std::string_view line) {
    std::vector<std::string_view> f;
    for (;;) {
        std::size_t bar = line.find('|');
        f.push_back(line.substr(0, bar));
        // Stops at the 27th field: the line is already known to be wrong, and the count check
        // below refuses it.
        if (bar == std::string_view::npos || f.size() > paneStateFields) break;
        line.remove_prefix(bar + 1);
    }
    if (f.size() != paneStateFields || !f[0].starts_with('%')) return std::nullopt;
    TmuxPaneState s;
    s.pane = f[0];
    s.window = f[1];
    s.session = f[2];
    s.width = number(f[3]);
    s.height = number(f[4]);
    s.alternate = flag(f[5]);
    s.altSavedX = number(f[6]);
    s.altSavedY = number(f[7]);
    s.cursorX = number(f[8]);
    s.cursorY = number(f[9]);
    s.cursorVisible = flag(f[10]);
    s.cursorShape = f[11];
    s.cursorBlinking = flag(f[12]);
    s.scrollUpper = number(f[13]);
    s.scrollLower = number(f[14]);
    s.keypadCursor = flag(f[15]);
    s.keypad = flag(f[16]);
    s.insert = flag(f[17]);
    s.wrap = flag(f[18]);
    s.origin = flag(f[19]);
    s.mouseStandard = flag(f[20]);
    s.mouseButton = flag(f[21]);
    s.mouseAll = flag(f[22]);
    s.mouseSgr = flag(f[23]);
    s.mouseUtf8 = flag(f[24]);
    s.bracketPaste = flag(f[25]);
    // number() turns an unreadable size into 0, so this also refuses replies whose width or height
    // did not parse.
    if (s.width <= 0 || s.height <= 0) return std::nullopt;
    return s;
}

TmuxCaptures tmuxSplitCaptures(const std::vector<std::string>& mainLines, const std::vector<std::string>& savedLines,
                               const TmuxPaneState& state) {
    // Has to happen before the split, because a line may inherit its colours from one that ends up
    // on the other side of the cut.
    auto main = standAlone(mainLines);
    if (!state.alternate) return {std::move(main), {}};
    TmuxCaptures c;
    // While the alternate screen shows, the main capture is history followed by that screen. With
    // height 24 and 124 lines, the first 100 are history; the last 24 of the saved capture follow
    // them in `primary`, and the last 24 of the main one become `alternate`.
    c.primary = withoutLastLines(main, rows(state));
    auto hidden = lastLines(standAlone(savedLines), rows(state));
    c.primary.insert(c.primary.end(), std::make_move_iterator(hidden.begin()), std::make_move_iterator(hidden.end()));
    c.alternate = lastLines(main, rows(state));
    return c;
}

std::optional<int> tmuxCursorStyle(std::string_view shape, bool blinking) {
    int steady = 0;
    if (shape == "block")
        steady = 2;
    else if (shape == "underline")
        steady = 4;
    else if (shape == "bar")
        steady = 6;
    else
        return std::nullopt;
    // DECSCUSR pairs the styles with the blinking one just below the steady one: a blinking block
    // is 2 - 1 = 1, a steady bar 6.
    return blinking ? steady - 1 : steady;
}

std::string tmuxPaneSnapshot(const std::vector<std::string>& primary, const std::vector<std::string>& alternate,
                             const TmuxPaneState& state) {
    // G1 as line drawing: tmux's captures shift into it (SO) for such cells.
    std::string out = "\x1b" "c" "\x1b)0";
    // Older lines scroll off the top into the client's scroll-back as later ones are written. The
    // line break goes between lines, since one after the last would push the screen up a row.
    for (std::size_t i = 0; i < primary.size(); ++i) {
        if (i > 0) out += "\r\n";
        out += primary[i];
        out += "\x1b[0m";
    }
    if (state.alternate) {
        // Mode 1049 saves the cursor on entry and restores it on leaving, so the cursor is first
        // put where the program had left it on the main screen.
        out += csi2(state.altSavedY + 1LL, state.altSavedX + 1LL, 'H');
        out += "\x1b[?1049h";
        auto visible = lastLines(alternate, rows(state));
        for (std::size_t n = 0; n < visible.size(); ++n) {
            // Each row is addressed directly, so drawing the last one cannot scroll the screen.
            out += csi2(static_cast<long long>(n) + 1, 1, 'H');
            out += visible[n];
            out += "\x1b[0m";
        }
    }
    // Sent after the drawing, so that the line breaks above scroll the full screen. With height
    // 24, a region of 0 to 23 is the default and sends nothing, while 2 to 20 sends "ESC[3;21r".
    if (state.scrollUpper != 0 || (state.scrollLower != 0 && state.scrollLower != state.height - 1))
        out += csi2(state.scrollUpper + 1LL, state.scrollLower + 1LL, 'r');
    // Lists just what differs from the state after a reset, where wrapping is on and the others
    // are off; hence wrap is the one negated. Sending these earlier would let insert mode or
    // missing wrap change how the lines land.
    const std::pair<bool, std::string_view> modes[] = {
        {state.keypadCursor, "\x1b[?1h"},   {state.keypad, "\x1b="},          {state.insert, "\x1b[4h"},
        {!state.wrap, "\x1b[?7l"},          {state.mouseStandard, "\x1b[?1000h"},
        {state.mouseButton, "\x1b[?1002h"}, {state.mouseAll, "\x1b[?1003h"},  {state.mouseSgr, "\x1b[?1006h"},
        {state.mouseUtf8, "\x1b[?1005h"},   {state.bracketPaste, "\x1b[?2004h"},
    };
    for (const auto& [on, seq] : modes)
        if (on) out += seq;
    if (auto style = tmuxCursorStyle(state.cursorShape, state.cursorBlinking))
        out += "\x1b[" + std::to_string(*style) + " q";
    // Setting origin mode homes the cursor, and from then on rows count from
    // the top of the scroll region: so the mode goes first and the row is
    // made relative to the region.
    long long row = state.cursorY + 1LL;
    if (state.origin) {
        out += "\x1b[?6h";
        // With the region starting at row 2 and the cursor at row 5 (0-based), the row sent is 6 -
        // 2 = 4. A cursor above the region is put on its first row.
        row = std::max(1LL, row - state.scrollUpper);
    }
    // Comes after the scroll region and origin mode because setting either one moves the cursor
    // home.
    out += csi2(row, state.cursorX + 1LL, 'H');
    if (!state.cursorVisible) out += "\x1b[?25l";
    return out;
}

std::string tmuxNoPaneNotice(std::string_view requestedPane) {
    // The literal is split after \x1b because 'c' is a hex digit and would otherwise become part
    // of the escape.
    std::string out = "\x1b" "c\r\n\x1b[2mtmux: no pane ";
    out += requestedPane;
    out += "\x1b[0m\r\n";
    return out;
}

}  // namespace zembu::bridge
