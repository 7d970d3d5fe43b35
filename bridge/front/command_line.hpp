#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembu::bridge {

struct Options {
    std::string listen = "127.0.0.1:0";
    std::string token;
    std::string controlDir;
};

struct ParsedCommandLine {
    Options options;
    bool help = false;
    bool version = false;
    std::string error;  // non-empty on a command-line error
};

// Options take one or two dashes and a value after "=" or as the next
// argument; parsing stops at the first argument that is not an option.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);
std::string usageText(std::string_view program);

// How the desktop hands over the token: a command line is readable by every
// local user, an environment only by its owner.
inline constexpr const char* tokenVariable = "ZEMBU_BRIDGE_TOKEN";

// Takes the token from the environment when --token did not give one, and
// removes the variable either way so that no child (ssh) inherits it. Call
// it before any thread starts.
void takeTokenFromEnvironment(Options& options);

}  // namespace zembu::bridge
