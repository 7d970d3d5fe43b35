// tmux control-mode output as a remote host may send it: the events do not
// depend on how the bytes were cut into pieces, unescaping never grows its
// input and undoes tmux's escaping, and layouts, pane states and the replay
// built from them never fail.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "terminal/protocol/pane_replay.hpp"
#include "terminal/protocol/tmux_control.hpp"

using namespace zembu::bridge;

namespace {

// Feeds the bytes in pieces of the given size and collects the events. The piece must not be 0, or
// the loop would never advance. finish() may yield one last event from what was left over, and a
// second call must yield nothing.
std::vector<TmuxControlEvent> readAll(std::string_view bytes, std::size_t piece) {
    TmuxControlReader r;
    std::vector<TmuxControlEvent> events;
    for (std::size_t i = 0; i < bytes.size(); i += piece)
        for (auto& e : r.feed(bytes.substr(i, piece))) events.push_back(std::move(e));
    if (auto e = r.finish()) events.push_back(std::move(*e));
    FUZZ_CHECK(!r.finish());
    return events;
}

std::string tmuxEscape(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        // As a signed char, a byte from 0x80 up would be negative, count as less than ' ' and be
        // escaped too.
        auto b = static_cast<unsigned char>(c);
        if (b < ' ' || c == '\\') {
            char buf[8];
            // Three octal digits: a newline becomes "\\012" and a backslash "\\134".
            std::snprintf(buf, sizeof buf, "\\%03o", b);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    TmuxLineSplitter s;
    s.append(text);
    while (auto l = s.nextLine()) out.push_back(std::move(*l));
    // The last line may lack its newline, in which case nextLine does not return it and takeRest
    // does.
    if (auto l = s.takeRest()) out.push_back(std::move(*l));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte steers the run, so there must be one. The upper limit bounds the work, as the
    // text is read several times, once byte by byte.
    if (size == 0 || size > 100000) return 0;
    // A piece of 1 to 16 bytes: a first byte of 35 gives 1 + 3 = 4.
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    // The extra 1 keeps the piece above 0 when the text is empty, and still hands over everything
    // in one go.
    const auto whole = readAll(text, text.size() + 1);
    FUZZ_CHECK(readAll(text, 1) == whole);
    FUZZ_CHECK(readAll(text, piece) == whole);
    for (const auto& e : whole) {
        FUZZ_CHECK(e.data.size() <= text.size());
        // Only output events carry a pane and data, and only replies carry lines or a failure.
        if (e.kind != TmuxEventKind::output) FUZZ_CHECK(e.pane.empty() && e.data.empty());
        if (e.kind != TmuxEventKind::reply) FUZZ_CHECK(e.lines.empty() && !e.failed);
    }

    const std::string unescaped = unescapeTmuxOutput(text);
    FUZZ_CHECK(unescaped.size() <= text.size());
    FUZZ_CHECK(unescapeTmuxOutput(tmuxEscape(text)) == text);

    if (auto s = tmuxLayoutPaneSize(text, data[0] % 8)) FUZZ_CHECK(s->width >= 0 && s->height >= 0);

    // The first line as a pane state, the rest as the two captures.
    auto all = lines(text);
    if (all.empty()) return 0;
    auto state = parseTmuxPaneState(all[0]);
    if (!state) return 0;
    FUZZ_CHECK(state->width > 0 && state->height > 0 && state->pane.starts_with('%'));
    const std::size_t half = all.size() / 2;
    std::vector<std::string> mainLines(all.begin() + 1, all.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(1, half)));
    std::vector<std::string> savedLines(all.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(1, half)), all.end());
    auto split = tmuxSplitCaptures(mainLines, savedLines, *state);
    if (!state->alternate) FUZZ_CHECK(split.primary.size() == mainLines.size() && split.alternate.empty());
    FUZZ_CHECK(split.alternate.size() <= static_cast<std::size_t>(state->height));
    const std::string replay = tmuxPaneSnapshot(split.primary, split.alternate, *state);
    // ESC c is the terminal's full reset. The literal is split because 'c' is a hex digit and
    // would otherwise join the \x escape.
    FUZZ_CHECK(replay.starts_with("\x1b" "c"));
    return 0;
}
