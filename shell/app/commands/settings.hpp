#pragma once
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "shell/app/core/settings_keys.hpp"

namespace zembu::shell {

inline constexpr std::size_t maxSettingKeyBytes = 256;
inline constexpr std::size_t maxSettingValueBytes = 262144;
inline constexpr std::size_t maxSettings = 1024;

// persist_setting for a trusted page: mirrors one "zembu." key of the page's
// local storage into settings.json (`value` none removes it). Refusals and
// failures are silent and leave the file as it was.
void persistSetting(const std::filesystem::path& dataDir, std::string_view key, const std::optional<std::string>& value);

// "<pid>-<milliseconds since 1970>", fixed once per launch.
std::string launchNonce();
std::string launchNonce(pid_t pid, std::chrono::system_clock::time_point now);

// The stored keys the seed script writes back into the page: those that
// pass the key and value limits, at most maxSettings, ordered by key bytes.
// A settings.json that cannot be read or parsed is renamed aside
// (settings.json.bad-<UTC time>, never over another file) and a fresh one
// used; the seed then also carries settingsNoticeKey saying so. Empty when
// even that fails.
boost::json::object launchSeed(const std::filesystem::path& dataDir);

// The page script that, once per launch and origin, replaces the page's
// "zembu." storage keys with `seed`. It never throws into the page.
std::string launchSeedScript(std::string_view nonce, const boost::json::object& seed);

}  // namespace zembu::shell
