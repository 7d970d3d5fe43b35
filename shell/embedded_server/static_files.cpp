#include "shell/embedded_server/static_files.hpp"

#include <optional>
#include <string>

#include "shell/embedded_server/http_response.hpp"

namespace zembu::shell {

namespace {

constexpr FileAnswer notFound{404, http::textPlain, "not found"};

struct TreePath {
    std::string rel;              // segments joined by "/", no empty or "." ones
    bool namesDirectory = false;  // ends in "/" or "/.": never a file
};

// Drops empty and "." segments, as a browser does before sending. A ".."
// gives nothing: the tree is only ever looked into, never climbed out of.
std::optional<TreePath> treePath(std::string_view path) {
    TreePath out;
    std::string_view last;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view segment = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        last = slash == std::string_view::npos ? segment : std::string_view();
        if (segment == "..") return std::nullopt;
        if (segment.empty() || segment == ".") continue;
        if (!out.rel.empty()) out.rel += '/';
        out.rel += segment;
    }
    out.namesDirectory = last.empty() || last == ".";
    return out;
}

const FileTreeEntry* findFile(const FileTree& tree, std::string_view rel) {
    const FileTreeEntry* e = tree.find(rel);
    return e && !e->directory ? e : nullptr;
}

}  // namespace

FileAnswer serveFile(const FileTree& tree, std::string_view path) {
    auto clean = treePath(path);
    if (!clean) return notFound;

    // A file asked for as a folder ("/index.html/") is not there, as on any
    // static server: served, its relative links would resolve below it.
    const FileTreeEntry* file = nullptr;
    if (!clean->rel.empty() && !clean->namesDirectory) file = findFile(tree, clean->rel);
    if (!file) {
        if (clean->rel.find('.') != std::string::npos) return notFound;
        file = findFile(tree, "index.html");
        if (!file) return notFound;
    }
    // The type is the served file's, not the request's spelling of it.
    return {200, contentTypeFor(file->path), file->data};
}

}  // namespace zembu::shell
