/*
 * Finds a file in the embedded tree by path and picks the content type for its name. A lookup
 * tries the entries in order and compares paths component by component, so extra slashes make no
 * difference. Neither job allocates: both work on views into existing text.
 */
#include "shell/embedded_server/file_tree.hpp"

namespace zembu::shell {

namespace {

// Yields the next non-empty "/"-separated component, advancing `rest`.
std::string_view nextComponent(std::string_view& rest) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    size_t end = rest.find('/');
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return part;
}

// "/a//b/" matches "a/b": both yield "a", "b", then an empty part, which marks the end. Dot
// segments are compared as plain text, not resolved.
bool samePath(std::string_view a, std::string_view b) {
    for (;;) {
        std::string_view x = nextComponent(a);
        std::string_view y = nextComponent(b);
        if (x != y) return false;
        if (x.empty()) return true;
    }
}

}  // namespace

const FileTreeEntry* FileTree::find(std::string_view relativePath) const {
    for (const FileTreeEntry& e : entries) {
        if (samePath(e.path, relativePath)) return &e;
    }
    return nullptr;
}

std::string_view contentTypeFor(std::string_view name) {
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, which keeps the whole name.
    std::string_view last = name.substr(name.rfind('/') + 1);
    std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string_view ext = last.substr(dot + 1);
    struct Row {
        std::string_view ext, type;
    };
    static constexpr Row table[] = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"map", "application/json; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"wasm", "application/wasm"},
        {"mp3", "audio/mpeg"},
    };
    for (const Row& r : table) {
        // The match is case-sensitive: "a.PNG" gets the fallback type.
        if (r.ext == ext) return r.type;
    }
    return "application/octet-stream";
}

}  // namespace zembu::shell
