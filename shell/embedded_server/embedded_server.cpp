#include "shell/embedded_server/embedded_server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "shell/embedded_server/server.hpp"
#include "web_client_tree.hpp"

namespace zembu::shell {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void fail(const char* what, const std::string& detail) {
    std::string line = std::string(what) + ": " + detail + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void serve(UniqueFd listener, BridgeEndpoint bridge) {
    std::unique_ptr<asio::io_context> io;
    try {
        io = std::make_unique<asio::io_context>(1);
    } catch (const std::exception& e) {
        fail("embedded web runtime", e.what());
        return;
    }

    tcp::acceptor acceptor(*io);
    boost::system::error_code ec;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        fail("embedded web listener", std::error_code(errno, std::system_category()).message());
        return;
    }
    ::fcntl(listener.get(), F_SETFD, FD_CLOEXEC);
    acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener.get(), ec);
    if (ec) {
        fail("embedded web listener", ec.message());
        return;
    }
    listener.release();
    tcp::endpoint endpoint = acceptor.local_endpoint(ec);
    if (ec) {
        fail("embedded web listener", ec.message());
        return;
    }

    // Process-wide: the server runs once per process and never stops.
    static ReleaseFeed desktopFeed(ZEMBU_DESKTOP_MANIFEST_URL);
    static ReleaseFeed hookFeed(ZEMBU_HOOK_MANIFEST_URL);
    asio::thread_pool blocking(4);
    const ServerContext context{
        .files = web_client_tree,
        .bridge = std::move(bridge),
        .listenerAddress = addressText(endpoint),
        .desktopFeed = desktopFeed,
        .hookFeed = hookFeed,
        .blocking = blocking,
    };
    asio::co_spawn(*io, acceptLoop(acceptor, context), asio::detached);
    for (;;) {
        try {
            io->run();
            return;
        } catch (const std::exception& e) {
            fail("embedded web request failed", e.what());
        }
    }
}

}  // namespace

std::error_code start_embedded_server(UniqueFd listener, BridgeEndpoint endpoint) {
    try {
        std::thread thread([fd = std::move(listener), endpoint = std::move(endpoint)]() mutable {
            // Linux keeps 15 bytes of a thread's name; longer names are refused outright.
            std::string name = "zembu-embedded-web";
            name.resize(15);
            pthread_setname_np(pthread_self(), name.c_str());
            serve(std::move(fd), std::move(endpoint));
        });
        thread.detach();
    } catch (const std::system_error& e) {
        return e.code();
    }
    return {};
}

}  // namespace zembu::shell
