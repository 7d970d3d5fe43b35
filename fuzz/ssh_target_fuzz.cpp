// validSshTarget, splitSshTarget, daemonAddressFor and sshArgs on any text a
// URL path can carry as a host name.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "hostaccess/ssh_target.hpp"

using namespace zembu::bridge;

namespace {

// A decimal port from 1 to 65535, with leading zeros allowed. Capping n at 100000 keeps a long run
// of digits from overflowing, and once capped it stays there, above the range, so "99999999" is
// refused.
bool portText(std::string_view s) {
    if (s.empty()) return false;
    long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = std::min(n * 10 + (c - '0'), 100000L);
    }
    return n >= 1 && n <= 65535;
}

bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    // Without a '#', find gives npos and substr takes the whole target.
    const std::string_view beforeHash = target.substr(0, target.find('#'));

    const SplitTarget split = splitSshTarget(target);
    FUZZ_CHECK(beforeHash.starts_with(split.destination));
    // A port that was split off must be a real one, and nothing may be lost on the way: if
    // "me@box:2222" yields the port "2222", the destination has to be "me@box".
    if (split.ok && !split.port.empty()) {
        FUZZ_CHECK(portText(split.port));
        FUZZ_CHECK(split.destination + ":" + split.port == beforeHash);
    }
    if (split.ok && split.port.empty()) FUZZ_CHECK(split.destination == beforeHash);

    const auto gateway = daemonAddressFor(target);
    if (gateway) {
        FUZZ_CHECK(gateway->starts_with("127.0.0.1:"));
        FUZZ_CHECK(portText(std::string_view(*gateway).substr(10)));
    }
    if (target.find('#') == std::string_view::npos) FUZZ_CHECK(gateway == "127.0.0.1:24543");

    // Text that is no valid target needs only the checks above. A valid one must also split and
    // have a daemon address.
    if (!validSshTarget(target)) return 0;
    FUZZ_CHECK(split.ok && gateway);
    // What reaches ssh as the destination can be neither an option nor
    // carry syntax of its own (a second '@', a path, a space).
    FUZZ_CHECK(!split.destination.empty() && split.destination.front() != '-');
    const std::string_view dest = split.destination;
    // This finds the first '@', so a second one would end up in host, where the next check refuses
    // it.
    const std::size_t at = dest.find('@');
    const std::string_view host = at == std::string_view::npos ? dest : dest.substr(at + 1);
    FUZZ_CHECK(!host.empty() && host.find('@') == std::string_view::npos);
    for (char c : host) FUZZ_CHECK(nameChar(c));
    // With no '@' there is no user part, and the loop runs over an empty range.
    for (char c : dest.substr(0, at == std::string_view::npos ? 0 : at)) FUZZ_CHECK(nameChar(c));

    const auto args = sshArgs(target, "/run/ctl", {"-W", "127.0.0.1:24543"});
    // The "--" right before the destination ends ssh's options, so these two must be the last
    // arguments, in this order.
    FUZZ_CHECK(args.size() >= 2 && args[args.size() - 2] == "--" && args.back() == dest);
    bool sawPort = false;
    // The bound stops before the final "--" and destination, and it also makes args[i + 1] valid.
    for (std::size_t i = 0; i + 2 < args.size(); ++i) {
        if (args[i] == "-p") {
            sawPort = true;
            FUZZ_CHECK(args[i + 1] == split.port);
        }
    }
    // "-p" is passed exactly when the target named a port.
    FUZZ_CHECK(sawPort == !split.port.empty());
    return 0;
}
