#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app/update/package_entries.hpp"

namespace zembu::shell::update {

// Reads a gzip-compressed tar package and writes it into the working
// directory, which must be an empty folder, in one pass, with one reader (libarchive) for both the checks and the
// writing, so that no entry can mean one thing to the check and another on
// disk. Every entry passes entriesProblem with those before it; devices,
// fifos and sparse entries are refused; libarchive's secure extraction
// refuses "..", absolute paths and writing through symlinks once more. Owners
// and times are not restored; modes only as far as the umask allows.
// Fills `entries`; an error text, or "" once the whole package is written
// (on error the folder may hold part of it). Secure extraction works on
// paths relative to the working directory: call it in a process of its own.
std::string unpackPackage(std::string_view targz, std::size_t maxUnpackedSize, std::vector<PackageEntry>& entries);

// unpackPackage in a child process whose working directory is `dir`.
std::string unpackPackageInto(std::string_view targz, const std::filesystem::path& dir, std::size_t maxUnpackedSize);

}  // namespace zembu::shell::update
