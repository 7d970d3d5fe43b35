/*
 * Turns the program's arguments into Options, or into a request for help, the version or an error
 * message. One pass goes from left to right and returns at the first of those three, so later
 * arguments are not looked at. The token can be filled in afterwards from the environment. The
 * arguments must not include the program name, since parsing would stop at it.
 */
#include "front/command_line.hpp"

#include <cstdlib>

namespace zembu::bridge {

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
    ParsedCommandLine r;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a.size() < 2 || a[0] != '-') break;  // first non-option ends parsing
        if (a == "--") break;
        // "-listen" and "--listen" both leave "listen"; "---listen" and "--=x" are refused below.
        std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            r.error = "bad flag syntax: " + std::string(a);
            return r;
        }
        std::string_view name = body;
        std::optional<std::string> value;
        // Splits at the first '=', so "-control-dir=a=b" gives the value "a=b". "-token=" gives an
        // empty value, which is not the same as none.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = std::string(body.substr(eq + 1));
        }
        if (name == "h" || name == "help") {
            r.help = true;
            return r;
        }
        if (name == "version" || name == "V") {
            r.version = true;
            return r;
        }
        std::string* slot = nullptr;
        if (name == "listen") slot = &r.options.listen;
        else if (name == "token") slot = &r.options.token;
        else if (name == "control-dir") slot = &r.options.controlDir;
        if (!slot) {
            r.error = "flag provided but not defined: -" + std::string(name);
            return r;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                r.error = "flag needs an argument: -" + std::string(name);
                return r;
            }
            // The next argument is taken whatever it looks like, even with a leading dash, and the
            // index moves so that it is not parsed as an option.
            value = args[++i];
        }
        // An empty address is no address; refuse it here rather than as a failed listen.
        if (name == "listen" && value->empty()) {
            r.error = "invalid value \"\" for flag -listen: empty address";
            return r;
        }
        *slot = *value;
    }
    return r;
}

void takeTokenFromEnvironment(Options& options) {
    // A token from the command line wins. The text is copied into `options` before the variable is
    // removed, as the pointer must not be used after that.
    if (const char* value = std::getenv(tokenVariable); value && options.token.empty()) options.token = value;
    ::unsetenv(tokenVariable);
}

std::string usageText(std::string_view program) {
    return "Usage of " + std::string(program) +
           ":\n"
           "  -control-dir string\n"
           "    \tSSH ControlPath directory override\n"
           "  -listen string\n"
           "    \tloopback listen address (default \"127.0.0.1:0\")\n"
           "  -token string\n"
           "    \tper-launch proxy token (default: $ZEMBU_BRIDGE_TOKEN, which is then removed)\n"
           "  -version\n"
           "    \tprint the version and exit\n";
}

}  // namespace zembu::bridge
