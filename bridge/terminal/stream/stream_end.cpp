#include "terminal/stream/stream_end.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace zembu::bridge {

namespace {

// A WebSocket close reason holds 123 bytes.
constexpr std::size_t reasonMax = 120;

struct Marker {
    std::string_view text;
    bool ownLine;  // the reason is the line that holds it, as the program said it
    std::string_view reason;
    bool ssh = false;  // ssh's own words: they count only when ssh failed (255)
};

// ssh's words for a refusal that repeats, and tmux's for a session that is gone.
constexpr std::array permanent{
    // "(" and the methods follow ssh's refusal, not a command's.
    Marker{"Permission denied (", true, {}, true},
    Marker{"Host key verification failed", true, {}, true},
    Marker{"REMOTE HOST IDENTIFICATION HAS CHANGED", false, "host key verification failed", true},
    Marker{"Could not resolve hostname", true, {}, true},
    Marker{"Too many authentication failures", true, {}, true},
    // The user said no at a prompt of the login (the host's own words).
    Marker{"was cancelled at its prompt", true, {}, true},
    Marker{"can't find session", false, "no such session"},
    Marker{"session not found", false, "no such session"},
    Marker{"no sessions", false, "no such session"},
    Marker{"no server running", false, "no such session"},
    Marker{"[exited]", false, "session ended"},
    Marker{"[server exited]", false, "session ended"},
};

// tmux's words for a client sent away from a session that lives on.
constexpr std::array transient{
    std::string_view{"[detached"},
    std::string_view{"[lost tty]"},
    std::string_view{"[terminated]"},
};

std::string lineAround(std::string_view tail, std::size_t at) {
    std::size_t begin = tail.rfind('\n', at);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    std::size_t end = tail.find('\n', at);
    if (end == std::string_view::npos) end = tail.size();
    std::string line;
    for (char c : trimSpace(tail.substr(begin, end - begin)))
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) line.push_back(c);
    return line;
}

std::string cut(std::string s) {
    if (s.size() <= reasonMax) return s;
    std::size_t n = reasonMax;
    // Not in the middle of a UTF-8 sequence.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
    return s;
}

// Where the last few lines begin: words further up are the user's own output.
std::size_t lastLinesStart(std::string_view tail, int lines) {
    std::size_t end = tail.size();
    while (end > 0) {
        std::size_t nl = tail.rfind('\n', end - 1);
        std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
        if (!trimSpace(tail.substr(begin, end - begin)).empty() && --lines == 0) return begin;
        if (nl == std::string_view::npos) return 0;
        end = nl;
    }
    return 0;
}

}  // namespace

void OutputTail::add(std::string_view bytes) {
    if (bytes.size() >= limit) {
        text_.assign(bytes.substr(bytes.size() - limit));
        return;
    }
    text_.append(bytes);
    if (text_.size() > limit) text_.erase(0, text_.size() - limit);
}

std::string terminalEndReason(int exitStatus, std::string_view whole) {
    const std::size_t from = lastLinesStart(whole, 4);
    const std::string_view tail = whole.substr(from);
    // The last word counts: a session detached after an earlier failed try.
    std::size_t bestAt = std::string_view::npos;
    const Marker* best = nullptr;
    bool bestTransient = false;
    auto consider = [&](std::size_t at, const Marker* m, bool isTransient) {
        if (at == std::string_view::npos) return;
        if (bestAt == std::string_view::npos || at > bestAt) {
            bestAt = at;
            best = m;
            bestTransient = isTransient;
        }
    };
    for (const auto& m : permanent) {
        if (!m.ssh || exitStatus == 255) consider(tail.rfind(m.text), &m, false);
    }
    for (auto t : transient) consider(tail.rfind(t), nullptr, true);
    if (best || bestTransient) {
        if (bestTransient) return {};
        return cut(best->ownLine ? lineAround(tail, bestAt) : std::string(best->reason));
    }
    // ssh's own failures (255) and signals are a link that went away.
    if (exitStatus == 0) return "session ended";
    if (exitStatus > 0 && exitStatus < 128 && exitStatus != 255) {
        return cut("exited with status " + std::to_string(exitStatus));
    }
    return {};
}

}  // namespace zembu::bridge
