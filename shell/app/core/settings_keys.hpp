#pragma once
#include <string_view>

// The names in settings.json, the page's "zembu." storage keys mirrored
// into the data folder. Every reader and writer of that file names them
// from here.
namespace zembu::shell {

inline constexpr std::string_view settingsFileName = "settings.json";
inline constexpr std::string_view settingsKeyPrefix = "zembu.";
// Written by the seed script into the page's storage only.
inline constexpr std::string_view launchKey = "zembu.desktop.launch";
// Seeded into the page only: why this launch's settings start afresh.
inline constexpr std::string_view settingsNoticeKey = "zembu.desktop.settingsNotice";
// The session path the page last showed.
inline constexpr std::string_view lastSessionPathKey = "zembu.desktop.lastSessionPath";
// The host the page last worked with.
inline constexpr std::string_view activeHostKey = "zembu.activeHost";

}  // namespace zembu::shell
