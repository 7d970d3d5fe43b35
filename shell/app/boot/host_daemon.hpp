#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembu::shell {

inline constexpr std::string_view localDaemonVersionUrl = "http://127.0.0.1:24543/v1/version";

// True when an HTTP GET of `url` answers 200..399 within 700 ms limits.
bool probeDaemon(std::string_view url);

// The six fixed places, in order.
std::vector<std::filesystem::path> fixedDaemonCandidates(const std::filesystem::path& home);

// Fixed places, then "zembu-hook" and "zembu" in every PATH folder;
// a candidate equal to its predecessor is dropped.
std::vector<std::filesystem::path> daemonCandidates(const std::filesystem::path& home, std::string_view pathVar);

// The first candidate that is an executable regular file.
std::optional<std::filesystem::path> findDaemon(const std::vector<std::filesystem::path>& candidates);

// PATH for the daemon: ~/.local/bin, /opt/homebrew/bin, /usr/local/bin, then
// the shell's PATH folders in their own order, each folder once.
// When an entry cannot be represented (it contains ':'), the shell's PATH.
std::string daemonPathValue(const std::filesystem::path& home, std::string_view pathVar);

}  // namespace zembu::shell
