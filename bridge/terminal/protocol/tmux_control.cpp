/*
 * Speaks tmux's control mode: it turns the byte stream from tmux into events and builds the
 * command lines that go back. Bytes pass through TmuxLineSplitter, which yields whole lines, and
 * then TmuxControlParser, which gathers reply blocks and translates notifications;
 * TmuxControlReader joins the two. Both keep state between calls, so bytes must be fed in the
 * order they arrive, and finish() comes after the last of them. The remaining functions are
 * stateless helpers for layouts, pane names, quoting and commands.
 */
#include "terminal/protocol/tmux_control.hpp"

#include <charconv>
#include <cstdio>

#include "common/text.hpp"

namespace zembu::bridge {

namespace {

// Layouts nest one level per change of split direction; real windows stay
// far below this, and a hostile line must not exhaust the reader's stack.
constexpr int maxLayoutDepth = 256;

std::pair<std::string_view, std::string_view> cutAtSpace(std::string_view s) {
    // Cuts at the first space only, so any further spaces stay in the second part; pane output
    // depends on that.
    std::size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return {s, {}};
    return {s.substr(0, sp), s.substr(sp + 1)};
}

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::string_view w = nextWord(s); !w.empty(); w = nextWord(s)) out.push_back(w);
    return out;
}

// A block closes only on its own id; "%end 5 13 1" inside block "5 12" is content.
bool closes(std::string_view line, std::string_view prefix, std::string_view blockId) {
    if (!line.starts_with(prefix)) return false;
    line.remove_prefix(prefix.size());
    // The space after the id keeps block "5 12" from being closed by "%end 5 123 1".
    return line.size() > blockId.size() && line.starts_with(blockId) && line[blockId.size()] == ' ';
}

std::optional<long long> decimal(std::string_view s) {
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be a number: "12a" stops early and is refused.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace

void TmuxLineSplitter::append(std::string_view bytes) {
    // Drop what was handed out once it is most of the buffer, so a long
    // stream of short lines neither grows the buffer nor moves it each time.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
        buf_.erase(0, start_);
        // Cannot wrap below zero: nextLine() leaves scan_ at or beyond start_.
        scan_ -= start_;
        start_ = 0;
    }
    buf_.append(bytes);
}

std::optional<std::string> TmuxLineSplitter::nextLine() {
    // Resumes where the last search ended, so a long line arriving in pieces is not searched again
    // from its start. After "ab", scan_ is 2 and start_ still 0; "c" and a line feed then complete
    // "abc".
    std::size_t lf = buf_.find('\n', scan_);
    if (lf == std::string::npos) {
        scan_ = buf_.size();
        return std::nullopt;
    }
    std::string line = buf_.substr(start_, lf - start_);
    start_ = scan_ = lf + 1;
    return line;
}

// Hands out the unterminated end of the stream. Call it once nextLine() has returned nullopt, or
// lines still waiting would come out joined in one piece.
std::optional<std::string> TmuxLineSplitter::takeRest() {
    if (start_ >= buf_.size()) return std::nullopt;
    std::string rest = buf_.substr(start_);
    buf_.clear();
    start_ = scan_ = 0;
    return rest;
}

std::optional<TmuxControlEvent> TmuxControlParser::feed(std::string_view line) {
    // Inside a block a line is content unless it closes the block, even when it looks like a
    // notification such as "%output".
    if (inBlock_) {
        for (std::string_view prefix : {std::string_view("%end "), std::string_view("%error ")}) {
            if (!closes(line, prefix, blockId_)) continue;
            inBlock_ = false;
            // A block that is not a reply to our own command gives no event, so callers can match
            // replies to commands in order. If it failed, its text is kept for lastForeignError(),
            // replacing the previous one.
            if (!blockOurs_) {
                if (prefix == "%error ") {
                    foreignError_.clear();
                    for (const std::string& l : blockLines_) {
                        if (!foreignError_.empty()) foreignError_ += "; ";
                        foreignError_ += l;
                    }
                }
                blockLines_.clear();
                return std::nullopt;
            }
            TmuxControlEvent e;
            e.kind = TmuxEventKind::reply;
            e.lines = std::move(blockLines_);
            e.failed = prefix == "%error ";
            // A moved-from vector has unspecified contents, so it is cleared before the next block
            // uses it.
            blockLines_.clear();
            return e;
        }
        blockLines_.emplace_back(line);
        return std::nullopt;
    }

    auto [name, rest] = cutAtSpace(line);
    TmuxControlEvent e;
    if (name == "%begin") {
        auto f = fields(rest);
        if (f.size() != 3) return std::nullopt;
        inBlock_ = true;
        // "%begin 5 12 1" opens block "5 12"; the closing line must repeat these two fields.
        blockId_ = std::string(f[0]) + " " + std::string(f[1]);
        // An odd third field marks the block as ours. One that is not a number counts as 0, and so
        // as foreign.
        blockOurs_ = decimal(f[2]).value_or(0) & 1;
        blockLines_.clear();
        return std::nullopt;
    }
    if (name == "%output") {
        // cutAtSpace and not fields(), because the data may itself begin with or contain spaces
        // that belong on the screen.
        auto [pane, data] = cutAtSpace(rest);
        e.kind = TmuxEventKind::output;
        e.pane = pane;
        e.data = unescapeTmuxOutput(data);
        return e;
    }
    if (name == "%layout-change") {
        auto f = fields(rest);
        if (f.size() <= 2) return std::nullopt;
        e.kind = TmuxEventKind::layout;
        e.window = f[0];
        // f[1] is the window's full layout and f[2] the visible one; they differ while a pane is
        // zoomed.
        e.layout = f[2];
        return e;
    }
    if (name == "%window-close" || name == "%unlinked-window-close") {
        e.kind = TmuxEventKind::windowClose;
        e.window = trimSpace(rest);
        return e;
    }
    if (name == "%session-changed") {
        e.kind = TmuxEventKind::session;
        e.session = cutAtSpace(rest).first;
        return e;
    }
    if (name == "%exit") {
        e.kind = TmuxEventKind::exit;
        e.reason = trimSpace(rest);
        return e;
    }
    // Other notifications, and text outside a block, are ignored.
    return std::nullopt;
}

std::vector<TmuxControlEvent> TmuxControlReader::feed(std::string_view bytes) {
    std::vector<TmuxControlEvent> events;
    lines_.append(bytes);
    // One chunk can hold several lines or none; an incomplete last line waits in the splitter for
    // the next call.
    while (auto line = lines_.nextLine())
        if (auto e = parser_.feed(*line)) events.push_back(std::move(*e));
    return events;
}

const std::string& TmuxControlReader::lastForeignError() const { return parser_.lastForeignError(); }

// Lets a last line without a line feed, such as "%exit" just before the stream closes, still
// produce its event.
std::optional<TmuxControlEvent> TmuxControlReader::finish() {
    auto rest = lines_.takeRest();
    if (!rest) return std::nullopt;
    return parser_.feed(*rest);
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

std::string unescapeTmuxOutput(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs a backslash and three octal digits; anything shorter is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && isOctal(text[i + 1]) && isOctal(text[i + 2]) &&
            isOctal(text[i + 3])) {
            // "\033" gives 0*64 + 3*8 + 3 = 27, the escape character. Three digits reach 511,
            // hence the mask to one byte below.
            int v = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
            out.push_back(static_cast<char>(v & 0xff));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Digits are consumed even when the value does not fit; cellAt() gives up the parse then, so the
// position no longer matters.
std::optional<int> TmuxLayoutParser::num() {
    std::size_t start = layoutPos_;
    while (layoutPos_ < layoutText_.size() && layoutText_[layoutPos_] >= '0' && layoutText_[layoutPos_] <= '9')
        ++layoutPos_;
    if (layoutPos_ == start) return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(layoutText_.data() + start, layoutText_.data() + layoutPos_, v);
    if (ec != std::errc()) return std::nullopt;  // too large for a size or a pane number
    return v;
}

bool TmuxLayoutParser::eat(char c) {
    if (layoutPos_ < layoutText_.size() && layoutText_[layoutPos_] == c) {
        ++layoutPos_;
        return true;
    }
    return false;
}

TmuxLayoutParser::Cell TmuxLayoutParser::cell(int target) { return cellAt(target, 0); }

// Reads "WxH,X,Y" followed by ",N" for a pane or by a bracketed list of cells for a split. Looking
// for pane 2 in "80x24,0,0{40x24,0,0,1,39x24,41,0,2}" passes over the first child and returns
// 39x24 from the second. A result with ok false means malformed text and ends the whole search.
TmuxLayoutParser::Cell TmuxLayoutParser::cellAt(int target, int depth) {
    auto width = num();
    if (!width || !eat('x')) return {};
    auto height = num();
    if (!height || !eat(',') || !num() || !eat(',') || !num()) return {};
    if (eat(',')) {
        auto pane = num();
        if (!pane) return {};
        return {*width, *height, *pane == target, true};
    }
    char close = 0;
    if (eat('{'))
        close = '}';
    else if (eat('['))
        close = ']';
    else
        return {};
    if (depth >= maxLayoutDepth) return {};
    for (;;) {
        Cell child = cellAt(target, depth + 1);
        if (!child.ok) return {};
        // Goes straight up through the enclosing splits, leaving the rest of the layout unread.
        if (child.found) return child;
        if (eat(',')) continue;
        // A well-formed split without the target: ok but not found, so the parent goes on to the
        // next sibling.
        if (eat(close)) return {0, 0, false, true};
        return {};
    }
}

std::optional<TmuxCellSize> tmuxLayoutPaneSize(std::string_view layout, int paneNumber) {
    std::size_t comma = layout.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    // The text before the first comma is the layout's checksum: "b25f,80x24,0,0,1" is parsed from
    // "80x24" on.
    TmuxLayoutParser p(layout.substr(comma + 1));
    auto c = p.cell(paneNumber);
    if (!c.found || !c.ok) return std::nullopt;
    return TmuxCellSize{c.width, c.height};
}

std::optional<int> tmuxPaneNumber(std::string_view paneId) {
    if (!paneId.starts_with('%') || paneId.size() < 2) return std::nullopt;
    paneId.remove_prefix(1);
    // Checked first because std::from_chars would accept a minus sign and ignore trailing text.
    for (char c : paneId)
        if (c < '0' || c > '9') return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(paneId.data(), paneId.data() + paneId.size(), v);
    if (ec != std::errc()) return std::nullopt;
    return v;
}

bool validTmuxPaneName(std::string_view pane) {
    // Characters as a UTF-8 decoder counts them: a byte that starts no valid
    // sequence counts as one.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < pane.size(); ++chars) {
        auto c = static_cast<unsigned char>(pane[i]);
        // Control characters include the line feed, which would end a command line sent to tmux.
        if (c < 0x20 || c == 0x7f || c == '\'') return false;
        std::size_t n = 1;
        if (c >= 0xc2 && c <= 0xf4) {
            // The lead byte tells the length: 0xe2 asks for three bytes. If they are missing or
            // invalid, n stays 1 and the scan resumes at the next byte.
            std::size_t want = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
            if (i + want <= pane.size() && isValidUtf8(pane.substr(i, want))) n = want;
        }
        i += n;
    }
    return chars >= 1 && chars <= 256;
}

// Within single quotes a quote cannot be escaped, so each one closes the string, adds \' and opens
// it again: a'b becomes 'a'\''b'.
std::string tmuxQuote(std::string_view arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string joinTmuxCommands(const std::vector<std::string>& commands) {
    std::string out;
    for (const auto& c : commands) {
        if (!out.empty()) out += " ; ";
        out += c;
    }
    return out;
}

std::string tmuxFindPaneCommand(std::string_view pane) {
    return "display -p -t " + tmuxQuote(pane) + " '#{pane_id}|#{session_id}'";
}

std::optional<TmuxPaneLookup> parseTmuxPaneLookup(const TmuxControlEvent& reply) {
    if (reply.failed || reply.lines.empty()) return std::nullopt;
    std::string_view line = reply.lines.front();
    std::size_t bar = line.find('|');
    TmuxPaneLookup l;
    l.pane = line.substr(0, bar);
    if (bar != std::string_view::npos) l.session = line.substr(bar + 1);
    // Without a bar the whole line is taken as the pane and the session stays empty; a line of
    // just "|" gives an empty pane and is refused here.
    if (!l.pane.starts_with('%')) return std::nullopt;
    return l;
}

std::string tmuxSwitchClientCommand(std::string_view session) { return "switch-client -t " + tmuxQuote(session); }

std::string tmuxRefreshClientCommand(int cols, int rows, std::string_view window) {
    std::string size = std::to_string(cols) + "x" + std::to_string(rows);
    std::string out = "refresh-client -C " + tmuxQuote(size);
    // The first command sizes the client as a whole; this one sizes a single window, as in
    // "@3:80x24".
    if (!window.empty()) out += " ; refresh-client -C " + tmuxQuote(std::string(window) + ":" + size);
    return out;
}

std::vector<std::string> tmuxSendKeysCommands(std::string_view pane, std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::vector<std::string> out;
    const std::string head = "send-keys -H -t " + tmuxQuote(pane);
    // Splits long input into several commands that must be sent in order. Empty input gives none.
    for (std::size_t i = 0; i < bytes.size(); i += tmuxSendKeysChunk) {
        std::string_view chunk = bytes.substr(i, tmuxSendKeysChunk);
        std::string cmd = head;
        cmd.reserve(head.size() + chunk.size() * 3);
        for (char ch : chunk) {
            // A char may be signed, and a negative one would give a negative index into hex. Each
            // byte becomes a space and two digits, 0xe2 being " e2", so control bytes need no
            // quoting.
            auto b = static_cast<unsigned char>(ch);
            cmd.push_back(' ');
            cmd.push_back(hex[b >> 4]);
            cmd.push_back(hex[b & 0xf]);
        }
        out.push_back(std::move(cmd));
    }
    return out;
}

}  // namespace zembu::bridge
