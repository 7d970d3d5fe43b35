/*
 * Turns the daemon's command line into a ServeCommandLine and holds the usage text. The first word
 * picks the command; after "serve" each option is brought to a name and a value, whichever way it
 * was written, and then stored. Parsing stops at the first mistake or request for help. Options
 * read before a mistake stay in the result, so a caller has to look at `error` before using them.
 */
#include "front/serve_options.hpp"

#include <charconv>
#include <optional>

#include "common/duration_text.hpp"
#include "common/host_port.hpp"

namespace zembu::hook {

namespace {

// Takes plain decimal digits only: a sign, a space or trailing text as in "80x" fails because
// from_chars must consume the whole string. The range is tested before the cast, which would turn
// 65536 into 0. Port 0 is accepted.
std::optional<unsigned short> parsePort(std::string_view s) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v > 65535) return std::nullopt;
    return static_cast<unsigned short>(v);
}

}  // namespace

ServeCommandLine parseServeCommandLine(const std::vector<std::string>& args) {
    ServeCommandLine cl;
    if (args.empty()) {
        cl.error = "missing command (serve, agent-event, help or version)";
        return cl;
    }
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        cl.help = true;
        return cl;
    }
    if (args[0] == "-V" || args[0] == "--version" || args[0] == "version") {
        cl.version = true;
        return cl;
    }
    if (args[0] != "serve") {
        cl.error = "unknown command \"" + args[0] + "\"";
        return cl;
    }
    // A repeated option replaces the earlier value, so the last one wins.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::string_view value;
        std::string name;
        // Seen only where an option is expected: in "--port --help" the second word is taken as
        // the port's value and refused as such.
        if (arg == "-h" || arg == "--help") {
            cl.help = true;
            return cl;
        }
        // Splits at the first '=', so "--control-dir=/tmp/a=b" gives the value "/tmp/a=b". The
        // name is not checked yet; an unknown one falls through to the last branch below.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = std::string(arg.substr(0, eq));
            value = arg.substr(eq + 1);
        } else if (arg == "--port" || arg == "--listen" || arg == "--control-dir" || arg == "--exit-when-idle") {
            if (i + 1 >= args.size()) {
                cl.error = std::string(arg) + " needs a value";
                return cl;
            }
            name = std::string(arg);
            // Moves past the value too, so the loop does not read it as an option.
            value = args[++i];
        } else {
            cl.error = "unknown argument \"" + std::string(arg) + "\"";
            return cl;
        }
        if (name == "--port") {
            auto port = parsePort(value);
            if (!port) {
                cl.error = "invalid port \"" + std::string(value) + "\"";
                return cl;
            }
            cl.options.port = *port;
        } else if (name == "--listen") {
            const auto split = splitHostPort(value);
            const auto port = split ? parsePort(split->port) : std::nullopt;
            const std::string_view host = split ? split->host : value;
            if (!port || host.empty()) {
                cl.error = "invalid listen address \"" + std::string(value) + "\" (want HOST:PORT)";
                return cl;
            }
            cl.options.host = std::string(host);
            cl.options.port = *port;
        } else if (name == "--control-dir") {
            // An empty folder is how HookServer is told to use the default, so an empty value
            // given here is refused rather than silently meaning that.
            if (value.empty()) {
                cl.error = "--control-dir needs a folder";
                return cl;
            }
            cl.options.controlDir = std::string(value);
        } else if (name == "--exit-when-idle") {
            cl.options.exitWhenIdle = parseDuration(value);
            // An empty optional also stands for "no idle rule", so a failed parse has to be caught
            // here or the daemon would run on without one.
            if (!cl.options.exitWhenIdle) {
                cl.error = "invalid duration \"" + std::string(value) + "\" (want e.g. 90s, 10m, 1h, 1h30m)";
                return cl;
            }
        } else {
            // Only the "--name=value" form gets here; the two-word form was already limited to the
            // known names.
            cl.error = "unknown argument \"" + name + "\"";
            return cl;
        }
    }
    return cl;
}

// The default address, folder names and exit codes are plain text here, so a change to any of them
// elsewhere has to be repeated in this string.
std::string usageText(std::string_view program) {
    return "usage: " + std::string(program) +
           " serve [--port N] [--listen HOST:PORT] [--control-dir DIR] [--exit-when-idle DURATION]\n"
           "       " + std::string(program) + " agent-event [--port N] [JSON]\n"
           "       " + std::string(program) + " help | --help\n"
           "       " + std::string(program) + " version | --version\n"
           "  serve: serves this machine's terminals and tmux sessions on 127.0.0.1:24543, and\n"
           "  remote hosts through ssh as the desktop bridge does.\n"
           "  --port N             listen on 127.0.0.1:N instead\n"
           "  --listen HOST:PORT   listen on a loopback address of its own (others are refused)\n"
           "  --control-dir DIR    folder for ssh connection sharing (default\n"
           "                       $XDG_RUNTIME_DIR/zembu-hook-ssh or /tmp/zembu-hook-ssh-UID)\n"
           "  --exit-when-idle DURATION\n"
           "                       exit once nothing has used the daemon for DURATION (90s, 10m,\n"
           "                       1h, 1h30m): no request, stream, terminal, relay or port\n"
           "                       forward; without it the daemon runs until it is stopped\n"
           "  agent-event: hands one coding agent's event (a JSON object on standard input, or\n"
           "  JSON) to the daemon on 127.0.0.1:24543 (--port N or ZEMBU_HOOK_PORT); gives up\n"
           "  after 2 s; exit status 3 for a malformed event, 4 when no daemon answered, 5 when\n"
           "  the daemon refused it\n";
}

}  // namespace zembu::hook
