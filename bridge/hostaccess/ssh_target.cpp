/*
 * Checks and takes apart the text that names an ssh host, and builds argument lists for `ssh` from
 * it. The part before '#' gives the login destination and ssh port, the part after it the gateway
 * port, and each is read by its own function. validSshTarget combines the pattern with both
 * readers, while the argument builders split without looking at `ok`, so a target should pass
 * validSshTarget first.
 */
#include "hostaccess/ssh_target.hpp"

#include "hostaccess/ssh_prompt_env.hpp"

#include <re2/re2.h>

#include <cctype>
#include <charconv>

namespace zembu::bridge {

namespace {

const RE2& targetPattern() {
    static const RE2 re(R"(^([A-Za-z0-9._-]+@)?[A-Za-z0-9][A-Za-z0-9._-]*(:[0-9]{1,5})?(#[0-9]{1,5})?$)");
    return re;
}

// The digit loop comes first because from_chars would take a minus sign. A number too large for
// int fails through `ec`, and "0" and "65536" fail the range.
bool validPort(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    int n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return ec == std::errc{} && p == s.data() + s.size() && n >= 1 && n <= 65535;
}

}  // namespace

// "me@box:2222#7000" gives destination "me@box" and port "2222". With a bad port the destination
// keeps the whole text before '#', colon included, and `ok` is false.
SplitTarget splitSshTarget(std::string_view target) {
    std::string_view beforeHash = target.substr(0, target.find('#'));
    auto colon = beforeHash.find(':');
    if (colon == std::string_view::npos) return {std::string(beforeHash), "", true};
    std::string_view port = beforeHash.substr(colon + 1);
    if (!validPort(port)) return {std::string(beforeHash), "", false};
    return {std::string(beforeHash.substr(0, colon)), std::string(port), true};
}

std::optional<std::string> daemonAddressFor(std::string_view target) {
    auto hash = target.find('#');
    if (hash == std::string_view::npos) return "127.0.0.1:" + std::string(defaultGatewayPort);
    std::string_view port = target.substr(hash + 1);
    if (!validPort(port)) return std::nullopt;
    return "127.0.0.1:" + std::string(port);
}

bool matchesSshTargetPattern(std::string_view target) {
    return RE2::FullMatch(re2::StringPiece(target.data(), target.size()), targetPattern());
}

bool validSshTarget(std::string_view target) {
    // ssh would read a leading dash as an option, user part or not.
    if (target.starts_with('-')) return false;
    if (!matchesSshTargetPattern(target)) return false;
    // The pattern limits ports to five digits but not to their range: "box:70000" matches it and
    // is turned down here.
    return splitSshTarget(target).ok && daemonAddressFor(target).has_value();
}

namespace {

std::vector<std::string> sshArgsWith(std::string_view target, std::string_view controlDir, std::string_view master,
                                     const std::vector<std::string>& extra) {
    // Where the page can answer, ssh may ask (through the askpass helper);
    // else it must fail rather than wait for an answer nobody gives.
    std::vector<std::string> args;
    if (!sshPromptsAvailable()) args = {"-o", "BatchMode=yes"};
    args.insert(args.end(), {"-o", "ServerAliveInterval=30", "-o", "ServerAliveCountMax=3", "-o", "ConnectTimeout=10"});
    SplitTarget t = splitSshTarget(target);
    if (!t.port.empty()) {
        args.push_back("-p");
        args.push_back(t.port);
    }
    if (!controlDir.empty()) {
        args.insert(args.end(), {"-o", "ControlMaster=" + std::string(master), "-o",
                                 "ControlPath=" + std::string(controlDir) + "/%C", "-o", "ControlPersist=10m"});
    }
    // Extra options must come before "--", which ends option parsing; the destination stays last
    // so that a caller can append the remote command.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--");
    args.push_back(t.destination);
    return args;
}

}  // namespace

std::vector<std::string> sshArgs(std::string_view target, std::string_view controlDir,
                                 const std::vector<std::string>& extra) {
    return sshArgsWith(target, controlDir, "auto", extra);
}

std::vector<std::string> sshMasterArgs(std::string_view target, std::string_view controlDir) {
    // -f: the master goes to the background once logged in, and this ssh
    // ends, its error output released.
    return sshArgsWith(target, controlDir, "yes", {"-N", "-f"});
}

// Callers trim `output` first: "a\nb" gives "b", but "a\nb\n" would give an empty string, as
// nothing follows the last newline.
std::string sshFailureDetail(std::string_view output, std::string_view error) {
    if (output.empty()) return std::string(error);
    auto nl = output.rfind('\n');
    std::string_view last = nl == std::string_view::npos ? output : output.substr(nl + 1);
    return std::string(trimSpace(last));
}

}  // namespace zembu::bridge
