#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The rules an update package's entries must keep to, checked by the one
// reader that unpacks it (package_unpack.hpp) before each entry is written,
// so that no entry lands outside the package's folder.
namespace zembu::shell::update {

enum class EntryType { file, directory, symlink, hardlink };

struct PackageEntry {
    std::string path;        // as the reader gives it (after long-name and pax records)
    EntryType type = EntryType::file;
    std::string linkTarget;  // symlink and hard link entries
    std::uint32_t mode = 0;  // permission bits
    std::uint64_t size = 0;
};

// A relative path inside the folder: "./a//b/" becomes "a/b", "." and "./"
// become "". Absolute paths and ".." components are refused (nullopt).
std::optional<std::string> normalisedEntryPath(std::string_view path);

// Whether the entries may be unpacked into a folder of their own: every
// path stays inside it, no entry is written through a symlink, symlink
// targets are relative and, read from where the link sits, stay inside
// (leading ".." steps only), hard links point at an earlier entry, no path
// is given twice (directories aside), and no set-id bits. An empty string
// when all hold.
std::string entriesProblem(const std::vector<PackageEntry>& entries);

}  // namespace zembu::shell::update
