#include "shell/embedded_server/embedded_server.hpp"

#include <fcntl.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "common/address_text.hpp"
#include "shell/embedded_server/server.hpp"
#include "web_client_tree.hpp"

namespace zembu::shell {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

error_code bindLoopback(tcp::acceptor& acceptor, std::uint16_t port) {
    error_code ec;
    tcp::resolver resolver(acceptor.get_executor());
    auto addresses = resolver.resolve("127.0.0.1", std::to_string(port),
                                      tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    if (ec) return ec;
    error_code last = asio::error::address_family_not_supported;
    for (const auto& entry : addresses) {
        error_code ignored;
        acceptor.close(ignored);
        const tcp::endpoint endpoint = entry.endpoint();
        acceptor.open(endpoint.protocol(), ec);
        // Children (the bridge, curl) must not inherit the listener.
        if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
            ec.assign(errno, boost::system::system_category());
        }
        // The last run's connections may linger in TIME_WAIT on its port;
        // a live listener there still refuses the bind.
        if (!ec && port != 0) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(128, ec);
        if (!ec) acceptor.non_blocking(true, ec);
        if (!ec) return ec;
        last = ec;
    }
    return last;
}

void nameThisThread() {
    // Linux keeps 15 bytes of a thread's name; longer names are refused outright.
    std::string name = "zembu-embedded-web";
    name.resize(15);
    pthread_setname_np(pthread_self(), name.c_str());
}

constexpr const char* feedBaseVariable = "ZEMBU_RELEASE_FEED_BASE";

// The maker's feed unless the user names another (a mirror, or a feed of
// their own); a base that is no usable URL is reported and ignored.
FeedSources releaseFeedSources() {
    if (const char* base = std::getenv(feedBaseVariable); base && *base) {
        auto sources = feedSourcesUnder(base);
        if (auto* found = std::get_if<FeedSources>(&sources)) return std::move(*found);
        std::string line = std::string("Ignoring invalid ") + feedBaseVariable + " \"" + base +
                           "\": " + std::get<std::string>(sources) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return {ZEMBU_DESKTOP_MANIFEST_URL, ZEMBU_HOOK_MANIFEST_URL};
}

}  // namespace

struct EmbeddedServer::Running {
    Running(BridgeEndpoint bridge, FeedSources feeds)
        : desktopFeed{std::move(feeds.desktop)},
          hookFeed{std::move(feeds.hook)},
          context{
              .files = webClientTree,
              .bridge = std::move(bridge),
              .listenerAddress = {},
              .desktopFeed = desktopFeed,
              .hookFeed = hookFeed,
              .blocking = blocking,
          } {}

    // The thread's error boundary: a handler that throws is logged and the
    // loop goes on serving.
    void serve(std::stop_token stop) noexcept {
        nameThisThread();
        std::stop_callback stopServing(stop, [this] { io.stop(); });
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception& e) {
                std::string line = std::string("embedded web request failed: ") + e.what() + "\n";
                std::fwrite(line.data(), 1, line.size(), stderr);
            }
        }
    }

    // Destroyed from the bottom up: the thread is stopped and joined first;
    // the pool then waits out a running fetch (curl gives up within ten
    // seconds) before the io_context its answer would go to is gone.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::thread_pool blocking{4};
    ReleaseFeed desktopFeed;
    ReleaseFeed hookFeed;
    ServerContext context;
    std::uint16_t port = 0;
    std::jthread thread;
};

boost::system::result<std::unique_ptr<EmbeddedServer>> EmbeddedServer::start(BridgeEndpoint bridge,
                                                                             std::uint16_t preferredPort) {
    try {
        auto running = std::make_unique<Running>(std::move(bridge), releaseFeedSources());
        if (preferredPort == 0 || bindLoopback(running->acceptor, preferredPort)) {
            error_code ignored;
            running->acceptor.close(ignored);
            if (error_code ec = bindLoopback(running->acceptor, 0)) return ec;
        }
        error_code ec;
        const tcp::endpoint local = running->acceptor.local_endpoint(ec);
        if (ec) return ec;
        running->context.listenerAddress = addressText(local);
        running->port = local.port();
        asio::co_spawn(running->io, acceptLoop(running->acceptor, running->context), asio::detached);
        running->thread = std::jthread([r = running.get()](std::stop_token stop) { r->serve(stop); });
        return std::unique_ptr<EmbeddedServer>(new EmbeddedServer(std::move(running)));
    } catch (const std::system_error& e) {
        return error_code(e.code().value(), boost::system::system_category());
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
}

EmbeddedServer::EmbeddedServer(std::unique_ptr<Running> running) : running_(std::move(running)) {}

EmbeddedServer::~EmbeddedServer() = default;

void EmbeddedServer::setBridge(BridgeEndpoint bridge) {
    asio::post(running_->io, [r = running_.get(), b = std::move(bridge)]() mutable { r->context.bridge = std::move(b); });
}

const std::string& EmbeddedServer::address() const { return running_->context.listenerAddress; }

std::uint16_t EmbeddedServer::port() const { return running_->port; }

}  // namespace zembu::shell
