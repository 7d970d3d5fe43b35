#include "shell/platform/reveal_path.hpp"
#include "common/or_error.hpp"

#include <system_error>

namespace zembu::shell::platform {

OrError<std::filesystem::path> revealablePath(std::string_view path) {
    if (path.empty()) return std::string("cannot make an empty path absolute");
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec) return ec.message();
    // A dangling symbolic link still names an item in its folder.
    if (!std::filesystem::exists(std::filesystem::symlink_status(absolute, ec))) return std::string("path doesn't exist");
    return absolute.lexically_normal();
}

}  // namespace zembu::shell::platform
