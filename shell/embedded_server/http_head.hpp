#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "common/text.hpp"

// Pure helpers over a raw HTTP/1.1 request head (why raw: see
// embedded_server.hpp); no I/O.
namespace zembu::shell::http {

// A head that grows past this many bytes without its blank line is refused.
inline constexpr std::size_t maxHeadBytes = 65535;

// Offset just past the first CR LF CR LF in `buf`, or npos. `scanned` is how
// many bytes were already searched without a match, so a head that arrives in
// small pieces is not searched again from the start.
std::size_t findHeadEnd(std::string_view buf, std::size_t scanned);

struct RequestLine {
    std::string_view method;
    std::string_view target;
};
// The first line's first two white-space separated pieces; missing ones are empty.
RequestLine parseRequestLine(std::string_view head);

// The path a target names, not percent-decoded: origin form up to "?", or the
// path of an absolute URL; the raw target up to "?" when it is neither.
std::string requestPath(std::string_view target);

// Resolves "." and ".." segments (also written %2e) the way browsers parse
// URL paths, without decoding anything else.
std::string removeDotSegments(std::string_view path);

// Calls fn(name, value, line) for each line after the request line that has a
// ":"; name and value are trimmed. Lines split at LF, a CR before it dropped.
template <class Fn>
void forEachHeader(std::string_view head, Fn&& fn) {
    std::size_t pos = head.find('\n');
    while (pos != std::string_view::npos && pos + 1 < head.size()) {
        std::size_t start = pos + 1;
        pos = head.find('\n', start);
        std::string_view line = head.substr(start, pos == std::string_view::npos ? head.size() - start : pos - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        fn(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)), line);
    }
}

}  // namespace zembu::shell::http
