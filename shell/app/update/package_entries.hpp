#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Reading an update package (a gzip-compressed tar of the program folder)
// before anything of it touches the disk, so that a package that would
// write outside its folder is refused as a whole.
namespace zembu::shell::update {

enum class EntryType { file, directory, symlink, hardlink };

struct PackageEntry {
    std::string path;        // as stored in the archive (after long-name and pax records)
    EntryType type = EntryType::file;
    std::string linkTarget;  // symlink and hard link entries
    std::uint32_t mode = 0;  // permission bits
    std::uint64_t size = 0;
};

// A relative path inside the folder: "./a//b/" becomes "a/b", "." and "./"
// become "". Absolute paths and ".." components are refused (nullopt).
std::optional<std::string> normalisedEntryPath(std::string_view path);

// Inflates gzip data into `out`, refusing more than `maxSize` bytes of
// output. An empty string, or why it failed.
std::string gunzip(std::string_view gz, std::size_t maxSize, std::string& out);

// The entries of a tar archive (ustar, GNU long names, pax path, linkpath
// and size records). Device, fifo, sparse and other unusual entries are
// refused, as are bad header checksums and truncated data.
std::variant<std::vector<PackageEntry>, std::string> listTarEntries(std::string_view tar);

// Whether the entries may be unpacked into a folder of their own: every
// path stays inside it, no entry is written through a symlink, symlink
// targets are relative and, read from where the link sits, stay inside
// (leading ".." steps only), hard links point at an earlier entry, no path
// is given twice (directories aside), and no set-id bits. An empty string
// when all hold.
std::string entriesProblem(const std::vector<PackageEntry>& entries);

// The whole check of a package's bytes: gunzip, list, entriesProblem.
std::variant<std::vector<PackageEntry>, std::string> checkPackage(std::string_view targz,
                                                                  std::size_t maxUnpackedSize);

}  // namespace zembu::shell::update
