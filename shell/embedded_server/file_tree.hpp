#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace zembu::shell {

// One entry of a folder compiled into the program (see zembu_embed_tree in
// EmbedTree.cmake). `data` points into the program's read-only data, so
// answers can send it without a copy.
struct FileTreeEntry {
    std::string_view path;  // relative to the root, components joined by "/"
    bool directory = false;
    std::string_view data;  // empty for a directory

    std::span<const std::byte> bytes() const { return std::as_bytes(std::span(data.data(), data.size())); }
};

// Entries in depth-first order: a directory comes before what it holds.
struct FileTree {
    std::span<const FileTreeEntry> entries;

    // Compares `relativePath` with each entry's path component by component
    // (empty components are ignored); the first match wins. nullptr when
    // nothing matches.
    const FileTreeEntry* find(std::string_view relativePath) const;
};

// Content type for a file name, from the extension of its last segment.
std::string_view contentTypeFor(std::string_view name);

}  // namespace zembu::shell
