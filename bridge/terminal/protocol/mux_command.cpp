#include "terminal/protocol/mux_command.hpp"

#include <algorithm>

#include "terminal/protocol/mux_client_env.hpp"

namespace zembu::bridge {

std::optional<MuxAttachCommand> muxAttachCommand(std::string_view mux, const std::vector<std::string>& serverArgs,
                                                 std::string_view session) {
    MuxAttachCommand c;
    if (mux == "tmux") {
        c.program = "tmux";
        c.args = serverArgs;
        // -u: the client draws UTF-8 even where the host's locale is not
        // UTF-8 (LANG unset or C over ssh); else every other character is "_".
        c.args.insert(c.args.end(), {"-u", "attach"});
        if (!session.empty()) c.args.insert(c.args.end(), {"-t", std::string(session)});
        c.rgbOptions = {"-T", "RGB"};
        return c;
    }
    if (mux == "herdr") {
        c.program = "herdr";
        if (!session.empty()) c.args = {"--session", std::string(session)};
        return c;
    }
    return std::nullopt;
}

namespace {

// A pane target for the session itself: '=' matches the name exactly, the
// colon makes it a session (a bare "=NAME" is looked up as a pane).
std::string exactSessionTarget(std::string_view session) { return "=" + std::string(session) + ":"; }

}  // namespace

std::int64_t clampTmuxScroll(std::int64_t lines) {
    return std::clamp(lines, -maxTmuxScrollLines, maxTmuxScrollLines);
}

std::vector<std::string> tmuxScrollArgs(const std::vector<std::string>& serverArgs, std::string_view session,
                                        std::int64_t lines) {
    lines = clampTmuxScroll(lines);
    if (lines == 0) return {};
    const std::string target = exactSessionTarget(session);
    std::vector<std::string> args = serverArgs;
    if (lines < 0) {
        // One tmux run: ";" alone as an argument ends one command and starts the next.
        args.insert(args.end(), {"copy-mode", "-e", "-t", target, ";", "send-keys", "-X", "-N",
                                 std::to_string(-lines), "-t", target, "scroll-up"});
    } else {
        args.insert(args.end(), {"send-keys", "-X", "-N", std::to_string(lines), "-t", target, "scroll-down"});
    }
    return args;
}

std::vector<std::string> tmuxLeaveCopyModeArgs(const std::vector<std::string>& serverArgs, std::string_view session) {
    std::vector<std::string> args = serverArgs;
    args.insert(args.end(), {"send-keys", "-X", "-t", exactSessionTarget(session), "cancel"});
    return args;
}

std::vector<std::string> ptyChildEnv(const std::vector<std::string>& clientEnv) {
    // getenv takes the first of duplicate entries, so inherited ones are
    // dropped rather than shadowed.
    std::vector<std::string> env;
    env.reserve(clientEnv.size() + 3);
    for (const auto& e : clientEnv)
        if (e.rfind("TERM=", 0) != 0 && e.rfind("COLORTERM=", 0) != 0) env.push_back(e);
    env.push_back("TERM=xterm-256color");
    env.push_back("COLORTERM=truecolor");
    return withUtf8Locale(std::move(env));
}

}  // namespace zembu::bridge
