#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zembu {

// A span of time as people write it on a command line: "90" (seconds),
// "45s", "10m", "1h", "1h30m". At least a second, at most 365 days;
// nullopt for anything else.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

// The shortest text parseDuration reads back as `d`: "1h", "1h30m", "45s".
std::string durationText(std::chrono::seconds d);

}  // namespace zembu
