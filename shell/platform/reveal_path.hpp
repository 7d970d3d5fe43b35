#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "common/or_error.hpp"

namespace zembu::shell::platform {

// The absolute form of a path to reveal (relative to the current
// directory), or the failure: "cannot make an empty path absolute",
// "path doesn't exist".
OrError<std::filesystem::path> revealablePath(std::string_view path);

}  // namespace zembu::shell::platform
