// zembu-desktop-bridge: the desktop's loopback gateway to remote hosts over ssh.
#include <signal.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "common/address_text.hpp"
#include "common/host_port.hpp"
#include "exchange/http_connection.hpp"
#include "front/command_line.hpp"
#include "front/desktop_bridge.hpp"
#include "gatewayapi/json_encode.hpp"
#include "gatewayapi/wire.hpp"
#include "hostaccess/askpass_client.hpp"
#include "hostaccess/ssh_prompts.hpp"

using namespace zembu::bridge;

namespace {

// "host:port" with IPv6 hosts in brackets; "localhost" and other names are resolved.
bool resolveListen(asio::io_context& ioc, const std::string& listen, tcp::endpoint& ep, std::string& err) {
    const auto split = zembu::splitHostPort(listen);
    if (!split) {
        err = "listen tcp " + listen + ": address " + listen + ": missing port in address";
        return false;
    }
    const std::string host(split->host);
    const std::string port(split->port);
    boost::system::error_code ec;
    if (host.empty()) {
        // An empty host means every address, which the loopback rule refuses after binding.
        ep = tcp::endpoint(tcp::v4(), 0);
    } else {
        tcp::resolver r(ioc);
        auto results = r.resolve(host, port, ec);
        if (ec || results.empty()) {
            err = "listen tcp " + listen + ": " + (ec ? ec.message() : "no such host");
            return false;
        }
        ep = results.begin()->endpoint();
    }
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
        err = "listen tcp " + listen + ": invalid port";
        return false;
    }
    ep.port(static_cast<unsigned short>(p));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // ssh runs this program again to ask for a password or a host key.
    if (auto status = runAsAskpassHelper(argc, argv)) return *status;
    std::vector<std::string> args(argv + 1, argv + argc);
    auto cl = parseCommandLine(args);
    // The name alone: help (and the manual page made from it) shows no build folder.
    std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "zembu-desktop-bridge";
    if (cl.help) {
        std::cout << usageText(program);
        return 0;
    }
    if (cl.version) {
        std::cout << "zembu-desktop-bridge " << ZEMBU_BRIDGE_VERSION << "\n";
        return 0;
    }
    if (!cl.error.empty()) {
        std::cerr << cl.error << "\n" << usageText(program);
        return 2;
    }
    takeTokenFromEnvironment(cl.options);
    if (cl.options.token.empty()) {
        std::cerr << "--token is required (or " << tokenVariable << " in the environment)\n";
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);

    auto front = std::make_unique<DesktopBridge>(cl.options.token, cl.options.controlDir);

    asio::io_context ioc;
    tcp::endpoint ep;
    std::string err;
    if (!resolveListen(ioc, cl.options.listen, ep, err)) {
        std::cerr << err << "\n";
        return 1;
    }
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec = listenOn(acceptor, ep);
    if (ec) {
        std::cerr << "listen tcp " << cl.options.listen << ": " << ec.message() << "\n";
        return 1;
    }
    auto bound = acceptor.local_endpoint(ec);
    if (ec || !bound.address().is_loopback()) {
        acceptor.close(ec);
        std::cerr << "desktop bridge must listen on loopback\n";
        return 2;
    }

    // ssh's prompts come here and go to the page.
    if (auto e = startSshPrompts(front->state().prompts, ioc.get_executor(), front->state().hosts))
        std::cerr << "ssh prompts unavailable (ssh runs in batch mode): " << e.message() << "\n";

    // Signals are caught from before the address line: the desktop may stop
    // the bridge the moment it has read it.
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    std::string line = zembu::bridge::gatewayapi::encodeJson(gatewayapi::addressLine(zembu::addressText(bound))) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    // Registry first (shared ssh masters exit), then stop taking connections.
    // One thread: terminal streams are bound by hand-offs between threads far
    // more than by CPU (measured: a single thread moves terminal output ~20%
    // faster and with ~40% less CPU than a pool of two). Connections keep
    // their own strands, so a pool stays a one-line change.
    serveUntilSignal(ioc, acceptor, signals, [&front] { front->close(); },
                     [&front](tcp::socket s) { return front->serveConnection(std::move(s)); });
    front->close();
    front->state().prompts.stop();
    std::fflush(stderr);
    // Streams still in flight end with the process; their children see end of input.
    ::_exit(0);
}
