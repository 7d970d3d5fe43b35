/*
 * Turns two kinds of text into facts about an ssh host: configuration lines into an SshEndpoint,
 * and a server's first bytes into yes, no or not yet.
 */
#include "hostaccess/ssh_reach.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace zembu::bridge {

SshEndpoint parseSshConfigDump(std::string_view output) {
    SshEndpoint e;
    bool seenHost = false, seenPort = false, seenJump = false, seenCommand = false;
    // The flag is kept apart from the string so that a first "none" still counts: "proxyjump none"
    // followed by "proxyjump a" leaves the field empty.
    auto take = [](bool& seen, std::string& into, std::string_view value) {
        if (seen) return;
        seen = true;
        if (value != "none") into = std::string(value);
    };
    while (!output.empty()) {
        const auto nl = output.find('\n');
        // Without a newline `nl` is npos and substr takes the rest, so an unterminated last line
        // is read too.
        std::string_view line = trimSpace(output.substr(0, nl));
        output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
        const auto gap = line.find(' ');
        if (gap == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, gap);
        const std::string_view value = trimSpace(line.substr(gap + 1));
        if (key == "hostname") take(seenHost, e.hostName, value);
        else if (key == "port") take(seenPort, e.port, value);
        else if (key == "proxyjump") take(seenJump, e.proxyJump, value);
        else if (key == "proxycommand") take(seenCommand, e.proxyCommand, value);
    }
    return e;
}

std::optional<bool> isSshGreeting(std::string_view received, bool ended) {
    constexpr std::string_view mark = "SSH-";
    const std::string_view line = received.substr(0, received.find('\n'));
    // The first bytes tell: once they differ from the mark, or hold it whole.
    if (!line.starts_with(mark.substr(0, std::min(line.size(), mark.size())))) return false;
    if (line.size() >= mark.size()) return true;
    // "SS" on an open connection is undecided; "SS\n", or "SS" and then closed, is a no.
    const bool lineEnded = line.size() < received.size() || ended;
    if (lineEnded) return false;
    return std::nullopt;
}

}  // namespace zembu::bridge
