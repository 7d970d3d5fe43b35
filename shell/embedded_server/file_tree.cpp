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

bool samePath(std::string_view a, std::string_view b) {
    for (;;) {
        std::string_view x = nextComponent(a);
        std::string_view y = nextComponent(b);
        if (x != y) return false;
        if (x.empty()) return true;
    }
}

}  // namespace

const FileTreeEntry* FileTree::find(std::string_view relative_path) const {
    for (const FileTreeEntry& e : entries) {
        if (samePath(e.path, relative_path)) return &e;
    }
    return nullptr;
}

}  // namespace zembu::shell
