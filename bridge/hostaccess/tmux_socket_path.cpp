/*
 * The pattern admits dots, so ".." is sought as a whole step: "/a/../b" and "/a/.." fail, "/a..b"
 * passes.
 */
#include "hostaccess/tmux_socket_path.hpp"

#include <re2/re2.h>

namespace zembu::bridge {

bool validTmuxSocketPath(std::string_view path) {
    static const RE2 re(R"(^/[A-Za-z0-9._/@+-]+$)");
    if (!RE2::FullMatch(re2::StringPiece(path.data(), path.size()), re)) return false;
    if (path.find("/../") != std::string_view::npos) return false;
    return !(path.size() >= 3 && path.substr(path.size() - 3) == "/..");
}

}  // namespace zembu::bridge
