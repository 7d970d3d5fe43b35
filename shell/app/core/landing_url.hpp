#pragma once
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zembu::shell {

// The first page: a stored session path (still under "/session/" once its
// dot segments, also percent-encoded ones, are resolved), the chat view of
// the active host, or the server root. `settings` are the stored settings.
std::string landingUrl(std::string_view serverUrl, const boost::json::object& settings);

// The same on the text of settings.json, if any: one that does not parse
// into an object lands on the server root.
std::string landingUrl(std::string_view serverUrl, const std::optional<std::string>& settingsJson);

}  // namespace zembu::shell
