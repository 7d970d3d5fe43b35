#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zembu::shell {

// The embedded web server's port of the last run, kept in the data folder so
// the page's origin (and with it the browser's storage for the page and the
// user's bookmarks) stays the same from run to run.

// The port kept in `dataDir`; 0 when none is kept or the file holds no port.
std::uint16_t rememberedPort(const std::filesystem::path& dataDir);

// Keeps `port` for the next run; the error text on failure.
std::optional<std::string> rememberPort(const std::filesystem::path& dataDir, std::uint16_t port);

}  // namespace zembu::shell
