#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembu::hook {

inline constexpr unsigned short defaultPort = 24543;

struct ServeOptions {
    std::string host = "127.0.0.1";  // an address literal or "localhost"
    unsigned short port = defaultPort;
    // Folder of the ssh connection-sharing sockets for remote hosts; empty:
    // $XDG_RUNTIME_DIR/zembu-hook-ssh, else /tmp/zembu-hook-ssh-<uid>.
    std::string controlDir;
    // Exit after this long with no connection at all (no request, stream,
    // terminal or relay) and no port forward; unset: run until stopped.
    std::optional<std::chrono::seconds> exitWhenIdle;
};

struct ServeCommandLine {
    bool help = false;
    bool version = false;
    ServeOptions options;
    std::string error;  // set when the arguments are not usable
};

// `serve [--port N] [--listen HOST:PORT] [--control-dir DIR] [--exit-when-idle DURATION]`, `help` or
// `version` (arguments after the program name).
// Whether HOST is a loopback address is checked when it is resolved.
ServeCommandLine parseServeCommandLine(const std::vector<std::string>& args);

std::string usageText(std::string_view program);

}  // namespace zembu::hook
