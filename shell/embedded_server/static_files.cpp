#include "shell/embedded_server/static_files.hpp"

#include "shell/embedded_server/http_response.hpp"

namespace zembu::shell {

namespace {

constexpr FileAnswer notFound{404, http::textPlain, "not found"};

bool hasDotDotSegment(std::string_view rel) {
    while (true) {
        std::size_t slash = rel.find('/');
        if (rel.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) return false;
        rel.remove_prefix(slash + 1);
    }
}

const FileTreeEntry* findFile(const FileTree& tree, std::string_view rel) {
    const FileTreeEntry* e = tree.find(rel);
    return e && !e->directory ? e : nullptr;
}

}  // namespace

FileAnswer serveFile(const FileTree& tree, std::string_view path) {
    std::string_view rel = path;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (hasDotDotSegment(rel)) return notFound;

    const FileTreeEntry* file = nullptr;
    std::string_view name = rel;
    if (!rel.empty()) file = findFile(tree, rel);
    if (!file) {
        if (rel.find('.') != std::string_view::npos) return notFound;
        name = "index.html";
        file = findFile(tree, name);
        if (!file) return notFound;
    }
    return {200, contentTypeFor(name), file->data};
}

}  // namespace zembu::shell
