#include "shell/embedded_server/http_head.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <vector>

namespace zembu::shell::http {

std::size_t findHeadEnd(std::string_view buf, std::size_t scanned) {
    std::size_t from = scanned >= 3 ? scanned - 3 : 0;
    std::size_t at = buf.find("\r\n\r\n", from);
    return at == std::string_view::npos ? at : at + 4;
}

bool isValidUtf8(std::string_view bytes) {
    auto s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view nextPiece(std::string_view& rest) {
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !isSpace(rest[end])) ++end;
    std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end);
    return piece;
}

std::string_view beforeQuery(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

RequestLine parseRequestLine(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    RequestLine r;
    r.method = nextPiece(line);
    r.target = nextPiece(line);
    return r;
}

std::string requestPath(std::string_view target) {
    if (!target.empty() && target.front() == '/') return std::string(beforeQuery(target));
    auto parsed = boost::urls::parse_uri(target);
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

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace zembu::shell::http
