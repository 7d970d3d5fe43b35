/*
 * Takes apart the raw text of a request head: where it ends, its method and target, and the path
 * the target names. findHeadEnd must have found the end before the rest is worth reading.
 * removeDotSegments also serves the forwarding rules, so a change to it shifts which requests may
 * reach the bridge.
 */
#include "shell/embedded_server/http_head.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <vector>

#include "common/uri.hpp"

namespace zembu::shell::http {

using boost::algorithm::iequals;

std::size_t findHeadEnd(std::string_view buf, std::size_t scanned) {
    // The terminator may straddle two reads, so the search steps back three bytes: with 10 bytes
    // scanned it resumes at 7.
    std::size_t from = scanned >= 3 ? scanned - 3 : 0;
    std::size_t at = buf.find("\r\n\r\n", from);
    return at == std::string_view::npos ? at : at + 4;
}

namespace {

std::string_view beforeQuery(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

RequestLine parseRequestLine(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    RequestLine r;
    r.method = nextWord(line);
    r.target = nextWord(line);
    return r;
}

std::string requestPath(std::string_view target) {
    if (!target.empty() && target.front() == '/') return std::string(beforeQuery(target));
    auto parsed = parseUri(target);
    if (!parsed) return std::string(beforeQuery(target));
    std::string path = removeDotSegments(parsed->encoded_path());
    // A browser-style parser gives hierarchical URLs at least "/".
    if (path.empty() && parsed->has_authority()) path.push_back('/');
    return path;
}

namespace {

bool isDot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool isDotDot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// A ".." at the root has nothing to remove and vanishes: "/../a" becomes "/a". Empty segments are
// kept.
std::string removeDotSegments(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::string(path);
    std::vector<std::string_view> kept;
    std::string_view rest = path.substr(1);
    for (;;) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (isDotDot(segment)) {
            if (!kept.empty()) kept.pop_back();
            // An empty last segment keeps the trailing slash: "/a/b/.." becomes "/a/".
            if (last) kept.emplace_back();
        } else if (isDot(segment)) {
            if (last) kept.emplace_back();
        } else {
            kept.push_back(segment);
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    out.reserve(path.size());
    for (std::string_view segment : kept) {
        out += '/';
        out += segment;
    }
    return out;
}

}  // namespace zembu::shell::http
