// zembu-hook: this machine's host daemon for the desktop (loopback only).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "common/duration_text.hpp"
#include "common/hook_token.hpp"
#include "exchange/http_connection.hpp"
#include "front/agent_event_command.hpp"
#include "front/hook_server.hpp"
#include "front/serve_options.hpp"
#include "hostaccess/askpass_client.hpp"
#include "hostaccess/ssh_prompts.hpp"

using namespace zembu::hook;

int main(int argc, char** argv) {
    // ssh runs this program again to ask for a password or a host key.
    if (auto status = zembu::bridge::runAsAskpassHelper(argc, argv)) return *status;
    // The name alone: help (and the manual page made from it) shows no build folder.
    const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "zembu-hook";
    if (argc > 1 && std::string_view(argv[1]) == "agent-event")
        return runAgentEvent(std::vector<std::string>(argv + 2, argv + argc));
    auto cl = parseServeCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (cl.help) {
        std::cout << usageText(program);
        return 0;
    }
    if (cl.version) {
        std::cout << "zembu-hook " << ZEMBU_HOOK_VERSION << "\n";
        return 0;
    }
    if (!cl.error.empty()) {
        std::cerr << program << ": " << cl.error << "\n" << usageText(program);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);

    boost::system::error_code ec;
    const std::string& host = cl.options.host;
    auto address = host == "localhost" ? asio::ip::address(asio::ip::address_v4::loopback())
                                       : asio::ip::make_address(host, ec);
    if (ec) {
        std::cerr << program << ": listen address \"" << host << "\" is not an IP address or localhost\n";
        return 2;
    }
    // Anything but loopback would let other machines drive this user's terminals.
    if (!address.is_loopback()) {
        std::cerr << program << ": refusing to listen on " << host
                  << ": zembu-hook serves this machine only (use a loopback address such as 127.0.0.1)\n";
        return 2;
    }

    const std::string tokenPath = zembu::hookTokenPath();
    auto token = zembu::loadOrCreateHookToken(tokenPath);
    if (token.token.empty()) {
        std::cerr << program << ": " << token.error << "\n";
        return 1;
    }

    asio::io_context ioc;
    const tcp::endpoint ep(address, cl.options.port);
    tcp::acceptor acceptor(ioc);
    ec = zembu::bridge::listenOn(acceptor, ep);
    if (ec) {
        std::cerr << program << ": listen on " << host << ":" << cl.options.port << ": " << ec.message() << "\n";
        return 1;
    }
    const unsigned short port = acceptor.local_endpoint(ec).port();

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    const auto idle = cl.options.exitWhenIdle;
    HookServer server(port, ZEMBU_HOOK_VERSION, std::move(token.token), cl.options.controlDir, idle);
    if (auto e = zembu::bridge::startSshPrompts(server.state().prompts, ioc.get_executor(), server.state().hosts))
        std::cerr << program << ": ssh prompts unavailable (ssh runs in batch mode): " << e.message() << "\n";
    std::cout << "zembu-hook listening on " << ep.address().to_string() << ":" << port << std::endl;
    std::function<asio::awaitable<void>()> untilIdle;
    if (idle) {
        untilIdle = [&server, &program, idle]() -> asio::awaitable<void> {
            co_await server.untilIdle();
            std::cerr << program << ": unused for " << zembu::durationText(*idle) << "; exiting" << std::endl;
        };
    }
    // The shared ssh connections end first (off the loop: ssh runs), then
    // the daemon stops taking connections; so too once the idle rule says so.
    zembu::bridge::serveUntilSignal(
        ioc, acceptor, signals, [&server] { server.close(); },
        [&server](tcp::socket s) { return server.serveConnection(std::move(s)); }, std::move(untilIdle));
    server.close();
    server.state().prompts.stop();
    std::fflush(stdout);
    std::fflush(stderr);
    // Requests still in flight (a tmux run on its own thread) end with the process.
    ::_exit(0);
}
