/*
 * Starts the bridge program as a child, learns its address from the first line it prints, and
 * hands out that address together with the token the child was given. ensureBridge keeps the
 * process and the endpoint in the boot state, so later calls return the stored endpoint instead of
 * starting another child. A successful start also puts the child under supervision. When it ends,
 * the supervisor clears the endpoint, goes through ensureBridge again and points the embedded
 * server at the new one.
 */
#include "shell/app/boot/bridge_supervisor.hpp"


#include <arpa/inet.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/hook_token.hpp"
#include "shell/app/boot/child_supervision.hpp"
#include "shell/app/boot/line_reader.hpp"
#include "shell/app/core/shell_log.hpp"
#include "shell/embedded_server/embedded_server.hpp"
#include "common/host_port.hpp"
#include "common/or_error.hpp"

namespace zembu::shell {

namespace {

// The bridge writes its address right after binding; ten seconds covers a
// loaded machine, and a bridge that never answers must not keep the window hidden.
constexpr std::chrono::milliseconds defaultStartupLimit{10000};

// Requiring the parse to end at the last character rejects text such as "80x". Five digits always
// fit in an unsigned, so "70000" parses without overflow and is then refused by the range check.
bool parsePort(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc{} && p == s.data() + s.size() && v <= 65535;
}

OrError<std::filesystem::path> bridgePath(const BootState& state) {
    if (!state.bridgeProgram.empty()) return state.bridgeProgram;
    std::error_code ec;
    // The kernel's link to the running executable, so the bridge is found beside it whatever the
    // working directory is.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "could not locate desktop executable: " + ec.message();
    if (!self.has_parent_path()) return std::string("desktop executable has no parent directory");
    return self.parent_path() / "zembu-desktop-bridge";
}

// Through the environment, not argv: /proc/PID/cmdline is readable by every
// local user, /proc/PID/environ by the owner only.
constexpr std::string_view tokenVariable = "ZEMBU_BRIDGE_TOKEN";

void superviseBridge(BootState& state) {
    superviseChild(state, {.name = "zembu-desktop-bridge",
                           .slot = &state.bridgeProcess,
                           .onEnded =
                               [&state] {
                                   // The restart below depends on this: with the old endpoint
                                   // still stored, ensureBridge would return the address of the
                                   // ended process and start nothing.
                                   if (auto slot = state.bridgeEndpoint.lock()) **slot = std::nullopt;
                               },
                           .restart = [&state](std::stop_token stop) -> RestartResult {
                               auto started = ensureBridge(state, defaultStartupLimit, stop);
                               if (auto* error = std::get_if<std::string>(&started))
                                   return {RestartResult::failed, *error};
                               publishBridge(state, std::get<BridgeEndpoint>(started));
                               return {RestartResult::started, {}};
                           }});
}

}  // namespace

void publishBridge(BootState& state, const BridgeEndpoint& endpoint) {
    // startLocalApp creates the embedded server under this same lock, so holding it covers
    // embeddedServer as well as the URL.
    auto slot = state.embeddedUrl.lock();
    if (slot && state.embeddedServer) state.embeddedServer->setBridge(endpoint);
}

std::string makeBridgeToken() { return randomHex32(); }

bool isIpSocketAddress(std::string_view text) {
    const auto split = splitHostPort(text);
    if (!split || !parsePort(split->port)) return false;
    const std::string host(split->host);
    if (text.front() == '[') {
        in6_addr a6{};
        return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    }
    in_addr a4{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

OrError<std::string> parseBridgeStartup(std::string_view line) {
    namespace json = boost::json;
    auto bad = [](std::string_view why) {
        return failure<std::string>("invalid desktop bridge startup response: " + std::string(why));
    };
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec) return bad(line.find_first_not_of(" \t\r\n") == std::string_view::npos ? "unexpected end of input" : ec.message());
    if (!v.is_object()) return bad("expected an object");
    const json::value* address = v.as_object().if_contains("address");
    if (!address) return bad("missing field `address`");
    if (!address->is_string()) return bad("field `address` is not a string");
    std::string text(address->as_string());
    if (!isIpSocketAddress(text))
        return failure<std::string>("invalid desktop bridge address " + text);
    return success(std::move(text));
}

BridgeResult ensureBridge(BootState& state) { return ensureBridge(state, defaultStartupLimit); }

BridgeResult ensureBridge(BootState& state, std::chrono::milliseconds startupLimit, std::stop_token stop) {
    // Held for the whole start, so a second caller waits and then finds the endpoint the first one
    // stored, rather than launching a second bridge.
    std::lock_guard serial(state.bridgeStartMutex);
    if (auto ep = state.bridgeEndpoint.lock(); ep && **ep) return ***ep;

    auto where = bridgePath(state);
    if (auto* err = std::get_if<std::string>(&where)) return *err;
    const auto& path = std::get<std::filesystem::path>(where);

    std::string token = makeBridgeToken();
    std::error_code ec;
    // Port 0 lets the kernel pick a free port, which is why the real address has to be read back
    // from the child's output.
    auto child =
        startChild(state, path.string(), {"--listen", "127.0.0.1:0"}, environmentWith(tokenVariable, token), ec);
    if (!child) return "could not start " + path.string() + ": " + ec.message();
    if (!child->stdoutFd) return std::string("desktop bridge startup output is unavailable");

    // From here on a failure drops `child`, which kills it: a bridge that
    // never announced itself cannot be reached and must not linger.
    LineReader out(std::move(child->stdoutFd));
    auto first = out.readLine(std::chrono::steady_clock::now() + startupLimit, stop);
    std::string line;
    switch (first.status) {
        case LineReader::Status::line: line = std::move(first.text); break;
        // The line stays empty, and parseBridgeStartup turns that into an "unexpected end of
        // input" error.
        case LineReader::Status::eof: break;
        case LineReader::Status::error: return "could not read desktop bridge startup: " + first.error;
        case LineReader::Status::timeout:
            return "could not read desktop bridge startup: no address line within " +
                   std::to_string(startupLimit.count() / 1000) + " seconds";
        case LineReader::Status::stopped: return std::string("desktop bridge startup was cancelled");
    }
    auto parsed = parseBridgeStartup(line);
    // Address and error text are both std::string here, so the index tells them apart: 0 is the
    // address, 1 the error.
    if (parsed.index() == 1) return std::get<1>(parsed);
    std::string address = std::get<0>(std::move(parsed));

    // The relay takes over the same reader instead of a new one on the descriptor, so bytes it may
    // have read past the address line are kept.
    startLineRelay(state.childThreads, std::move(out), "[zembu-desktop-bridge] ", STDOUT_FILENO);
    startLineRelay(state.childThreads, LineReader(std::move(child->stderrFd)), "[zembu-desktop-bridge] ",
                   STDERR_FILENO);

    {
        auto slot = state.bridgeProcess.lock();
        if (!slot) return std::string("desktop bridge process state is unavailable");
        **slot = std::move(child);
    }
    BridgeEndpoint endpoint{address, token};
    {
        auto slot = state.bridgeEndpoint.lock();
        if (!slot) return std::string("desktop bridge state is unavailable");
        **slot = endpoint;
    }
    appendShellLog(state, "desktop SSH bridge listening at " + address);
    // Comes after the child is in its slot, because a supervisor that finds the slot empty returns
    // at once. The exchange lets one caller through until stopChildren clears the flag; a restart
    // made by the supervisor sees true and adds no second one.
    if (!state.bridgeSupervised.exchange(true)) superviseBridge(state);
    return endpoint;
}

}  // namespace zembu::shell
