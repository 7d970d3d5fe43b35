#include "terminal/protocol/tmux_server.hpp"

#include "hostaccess/tmux_socket_path.hpp"

namespace zembu::bridge {

namespace {

bool socketNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '@' || c == '+' || c == '-';
}

}  // namespace

bool validTmuxServer(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return validTmuxSocketPath(name);
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (!socketNameChar(c)) return false;
    return true;
}

std::vector<std::string> tmuxServerArgs(std::string_view name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string_view::npos) return {"-S", std::string(name)};
    return {"-L", std::string(name)};
}

std::optional<std::vector<std::string>> ptyTmuxServerArgs(std::string_view /*host*/, std::string_view name) {
    // Every host reaching the bridge is remote, where the server is selected
    // the same way whatever the host is.
    if (!validTmuxServer(name)) return std::nullopt;
    if (name == "default") return std::vector<std::string>{};
    return tmuxServerArgs(name);
}

}  // namespace zembu::bridge
