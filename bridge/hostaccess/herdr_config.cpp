/*
 * Sets one key in a configuration file by copying its text and replacing only the value. The body
 * is cut into lines that keep their LF; at each `[ui]` header the lines up to the next table
 * header are searched, and either the first quoted value is replaced or a new key line goes in
 * directly below the header. When no such header turns up, a table is appended. The lines are
 * views into `body`, which must not change while they are in use.
 */
#include "hostaccess/herdr_config.hpp"

#include <optional>
#include <vector>

namespace zembu::bridge {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view sidebarKey = "sidebar_collapsed_mode";

std::string_view skipBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Any table header: `[ \t]*\[` at the start of the line.
bool isTableHeader(std::string_view line) { return skipBlanks(line).starts_with('['); }

// `[ \t]*\[ui\][ \t]*(#[^\r\n]*)?\r?\n?` and nothing more.
bool isUiHeader(std::string_view line) {
    std::string_view rest = skipBlanks(line);
    // The closing bracket is part of the match, so "[ui.theme]" and "[[ui]]" are not taken for
    // this table.
    if (!rest.starts_with("[ui]")) return false;
    rest = skipBlanks(rest.substr(4));
    if (rest.starts_with('#')) {
        std::size_t end = rest.find_first_of("\r\n");
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (rest.starts_with('\r')) rest.remove_prefix(1);
    if (rest.starts_with('\n')) rest.remove_prefix(1);
    // Whatever is still left, as in "[ui] x", means the line is not a plain header.
    return rest.empty();
}

// Where the quoted value of a `sidebar_collapsed_mode = "..."` (or '...')
// line starts and how long it is, quotes included.
struct QuotedValue {
    std::size_t offset;
    std::size_t length;
};

std::optional<QuotedValue> sidebarValue(std::string_view line) {
    std::string_view rest = skipBlanks(line);
    if (!rest.starts_with(sidebarKey)) return std::nullopt;
    rest = skipBlanks(rest.substr(sidebarKey.size()));
    // Demanding '=' right after the key also rules out longer names that merely begin with it.
    if (!rest.starts_with('=')) return std::nullopt;
    rest = skipBlanks(rest.substr(1));
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return std::nullopt;
    // Only the quote that opened the value can close it, so "a'b" is one value. A line break found
    // first means the quote is never closed.
    const char stops[] = {rest.front(), '\r', '\n'};
    std::size_t close = rest.find_first_of(std::string_view(stops, sizeof stops), 1);
    if (close == std::string_view::npos || rest[close] != rest.front()) return std::nullopt;
    // `rest` is a suffix of `line`, so the size difference is its offset. In
    // `sidebar_collapsed_mode = "x"` the 22-character key and " = " give offset 25, and the value
    // is 3 long with its quotes.
    return QuotedValue{line.size() - rest.size(), close + 1};
}

// The content cut after each LF; the last piece holds what follows the last
// LF (empty when the content ends with one).
std::vector<std::string_view> splitLines(std::string_view content) {
    std::vector<std::string_view> lines;
    for (;;) {
        std::size_t lf = content.find('\n');
        if (lf == std::string_view::npos) break;
        lines.push_back(content.substr(0, lf + 1));
        content.remove_prefix(lf + 1);
    }
    lines.push_back(content);
    return lines;
}

}  // namespace

std::string setHerdrSidebarMode(std::string_view content, std::string_view mode) {
    // The mark is taken off so that a header on the first line is still recognised, and is put
    // back at the start of the output.
    const bool hadMark = content.starts_with(byteOrderMark);
    if (hadMark) content.remove_prefix(byteOrderMark.size());
    std::string body(content);
    // With a final LF in place, a line inserted after the last header cannot run into it. Empty
    // content stays empty.
    if (!body.empty() && body.back() != '\n') body += '\n';
    const std::string quoted = "\"" + std::string(mode) + "\"";
    const std::string keyLine = std::string(sidebarKey) + " = " + quoted + "\n";

    const std::vector<std::string_view> lines = splitLines(body);
    std::string out;
    out.reserve(body.size() + keyLine.size() + 8);
    if (hadMark) out += byteOrderMark;
    bool sawUi = false;
    std::size_t i = 0;
    while (i < lines.size()) {
        std::string_view line = lines[i++];
        out += line;
        if (!isUiHeader(line)) continue;
        sawUi = true;
        std::size_t end = i;
        while (end < lines.size() && !isTableHeader(lines[end])) ++end;
        // `end` stands for "no key line": the copy loop stops short of it, so `value` is
        // dereferenced only when it is set.
        std::size_t keyAt = end;
        std::optional<QuotedValue> value;
        for (std::size_t j = i; j < end && !value; ++j) {
            if ((value = sidebarValue(lines[j]))) keyAt = j;
        }
        if (!value) out += keyLine;
        for (std::size_t j = i; j < end; ++j) {
            if (j != keyAt) {
                out += lines[j];
                continue;
            }
            // The text on both sides of the value is copied as it was, which keeps indentation, a
            // trailing comment and a CR.
            out += lines[j].substr(0, value->offset);
            out += quoted;
            out += lines[j].substr(value->offset + value->length);
        }
        // Continues at the next table header so the outer loop can test it too; it may be another
        // `[ui]`.
        i = end;
    }
    if (!sawUi) {
        // A blank line sets the new table apart from existing text; empty content starts directly
        // with the header.
        if (!body.empty()) out += '\n';
        out += "[ui]\n";
        out += keyLine;
    }
    return out;
}

}  // namespace zembu::bridge
