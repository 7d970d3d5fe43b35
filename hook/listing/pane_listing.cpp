/*
 * Turns the text tmux prints for one list-panes run into a tree of sessions, windows and panes,
 * and that tree into JSON. paneListFormat() fixes which values tmux prints and in what order, and
 * the Field enum names the same positions for the parser, so the two must change together.
 * parsePaneListing() cuts the output into lines, parseRow() reads a line as one session, window
 * and pane, and the first row seen for a session or window supplies its data. A line that fails a
 * check is counted and left out, so an odd row costs only itself.
 */
#include "listing/pane_listing.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <optional>

namespace zembu::hook {

namespace {

constexpr char separator = '\x1f';

// Positions in a split line, in the order of paneListFormat(). fieldCount comes last and so equals
// the number of names before it, 19. A value added to the format needs its enumerator at the same
// place, or parseRow() rejects every line.
enum Field {
    sessionName,
    sessionAttached,
    sessionActivity,
    windowIndex,
    windowName,
    windowActive,
    windowActivity,
    windowWidth,
    windowHeight,
    windowLayout,
    paneId,
    paneIndex,
    paneActive,
    paneWidth,
    paneHeight,
    paneLeft,
    paneTop,
    paneCommand,
    paneTitle,
    fieldCount,
};

// Accepts a whole non-negative number and nothing else: "12" gives 12, while "", "12x", "-1" and a
// value too large for Int give nothing. from_chars stops at the first character it cannot use, so
// the check of end catches trailing text.
template <class Int>
std::optional<Int> parseInt(std::string_view s) {
    Int v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

std::optional<bool> parseFlag(std::string_view s) {
    if (s == "1") return true;
    if (s == "0") return false;
    return std::nullopt;
}

// Empty fields are kept so that later ones hold their positions: "a", two separators and "b" give
// "a", "" and "b". The views point into the caller's line and last only as long as that text.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> out;
    for (;;) {
        auto pos = line.find(separator);
        out.push_back(line.substr(0, pos));
        if (pos == std::string_view::npos) break;
        line.remove_prefix(pos + 1);
    }
    return out;
}

struct Row {
    SessionInfo session;
    WindowInfo window;
    PaneInfo pane;
};

std::optional<Row> parseRow(std::string_view line) {
    const auto f = splitFields(line);
    // The field count is tested first because the indexing after it relies on it. A pane id is "%"
    // and at least one more character.
    if (f.size() != fieldCount || f[sessionName].empty() || f[paneId].size() < 2 || f[paneId][0] != '%') {
        return std::nullopt;
    }
    auto attached = parseInt<int>(f[sessionAttached]);
    auto sActivity = parseInt<std::int64_t>(f[sessionActivity]);
    auto wIndex = parseInt<int>(f[windowIndex]);
    auto wActive = parseFlag(f[windowActive]);
    auto wActivity = parseInt<std::int64_t>(f[windowActivity]);
    auto pIndex = parseInt<int>(f[paneIndex]);
    auto pActive = parseFlag(f[paneActive]);
    auto width = parseInt<int>(f[paneWidth]);
    auto height = parseInt<int>(f[paneHeight]);
    auto left = parseInt<int>(f[paneLeft]);
    auto top = parseInt<int>(f[paneTop]);
    auto wWidth = parseInt<int>(f[windowWidth]);
    auto wHeight = parseInt<int>(f[windowHeight]);
    if (!attached || !sActivity || !wIndex || !wActive || !wActivity || !pIndex || !pActive || !width || !height ||
        !left || !top || !wWidth || !wHeight) {
        return std::nullopt;
    }
    Row r;
    r.session = {std::string(f[sessionName]), *attached, *sActivity, {}};
    r.window = {*wIndex, std::string(f[windowName]), *wActive, *wActivity, *wWidth, *wHeight,
                std::string(f[windowLayout]), {}};
    r.pane = {std::string(f[paneId]), *pIndex, *pActive, std::string(f[paneTitle]), *width, *height, *left, *top,
              std::string(f[paneCommand]), *wActivity};
    return r;
}

}  // namespace

std::string_view paneListFormat() {
    return "#{session_name}\x1f#{session_attached}\x1f#{session_activity}\x1f"
           "#{window_index}\x1f#{window_name}\x1f#{window_active}\x1f#{window_activity}\x1f"
           "#{window_width}\x1f#{window_height}\x1f#{window_layout}\x1f"
           "#{pane_id}\x1f#{pane_index}\x1f#{pane_active}\x1f#{pane_width}\x1f#{pane_height}\x1f"
           "#{pane_left}\x1f#{pane_top}\x1f#{pane_current_command}\x1f#{pane_title}";
}

PaneListing parsePaneListing(std::string_view output) {
    PaneListing listing;
    while (!output.empty()) {
        auto eol = output.find('\n');
        std::string_view line = output.substr(0, eol);
        // Without a final newline find() gives npos; the rest is then the last line, and removing
        // all of it ends the loop.
        output.remove_prefix(eol == std::string_view::npos ? output.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        auto row = parseRow(line);
        if (!row) {
            ++listing.skippedLines;
            continue;
        }
        // Both pointers are looked up anew for each row, because emplace_back may move a vector's
        // elements and leave an older pointer dangling. Rows of one session need not be adjacent.
        SessionInfo* session = nullptr;
        for (auto& s : listing.sessions)
            if (s.name == row->session.name) session = &s;
        if (!session) session = &listing.sessions.emplace_back(std::move(row->session));
        WindowInfo* window = nullptr;
        // A window index is unique only inside its session, so the search stays within this one.
        for (auto& w : session->windows)
            if (w.index == row->window.index) window = &w;
        if (!window) window = &session->windows.emplace_back(std::move(row->window));
        window->panes.push_back(std::move(row->pane));
    }
    return listing;
}

// Builds from the inside out: the panes are moved into their window's object and the windows into
// their session's, which spares deep copies. skippedLines does not appear in the result.
boost::json::value toJson(const PaneListing& listing) {
    boost::json::array sessions;
    for (const auto& s : listing.sessions) {
        boost::json::array windows;
        for (const auto& w : s.windows) {
            boost::json::array panes;
            for (const auto& p : w.panes) {
                panes.push_back(boost::json::object{{"id", p.id},
                                                    {"index", p.index},
                                                    {"active", p.active},
                                                    {"title", p.title},
                                                    {"width", p.width},
                                                    {"height", p.height},
                                                    {"left", p.left},
                                                    {"top", p.top},
                                                    {"currentCommand", p.currentCommand},
                                                    {"activity", p.activity}});
            }
            windows.push_back(boost::json::object{{"index", w.index},
                                                  {"name", w.name},
                                                  {"active", w.active},
                                                  {"activity", w.activity},
                                                  {"width", w.width},
                                                  {"height", w.height},
                                                  {"layout", w.layout},
                                                  {"panes", std::move(panes)}});
        }
        sessions.push_back(boost::json::object{{"name", s.name},
                                               {"attached", s.attached},
                                               {"activity", s.activity},
                                               {"windows", std::move(windows)}});
    }
    return sessions;
}

}  // namespace zembu::hook
