#pragma once
#include <boost/system/result.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "shell/embedded_server/bridge_endpoint.hpp"

namespace zembu::shell {

// The running embedded web server: a loopback listener served by the thread
// "zembu-embedded-web" with its own io_context, a pool for blocking work and
// the two release feeds (the maker's, or those under the base URL the user
// sets in ZEMBU_RELEASE_FEED_BASE). The object owns all of them; destroying it stops
// the io_context and joins the thread.
//
// It reads request heads as raw bytes rather than through Beast's parser on
// purpose: a forwarded request must reach the daemon or the bridge byte for
// byte (only Host, Origin, the token and connection options are rewritten;
// every other line keeps its spelling and order), followed by whatever came
// after the head (a body in any framing, WebSocket frames). A parser that
// normalises or refuses heads, or consumes body bytes, would change what the
// upstream sees.
//
// The release feeds run `curl` rather than an HTTP client of our own: the
// manifests live on HTTPS, the shell links no TLS stack, and the contract
// is curl's option for option (redirects followed, HTTP errors are
// failures, ten seconds for the whole fetch), down to the exit status that
// a failure's log line names.
class EmbeddedServer {
public:
    // Binds 127.0.0.1:preferredPort, or 127.0.0.1:0 when that port is 0 or
    // cannot be had (each address that resolves to, in turn; backlog 128),
    // and starts the thread. The error is the system's. The same port from
    // run to run keeps the page's origin, so its storage and bookmarks.
    static boost::system::result<std::unique_ptr<EmbeddedServer>> start(BridgeEndpoint bridge,
                                                                        std::uint16_t preferredPort = 0);

    ~EmbeddedServer();
    EmbeddedServer(const EmbeddedServer&) = delete;
    EmbeddedServer& operator=(const EmbeddedServer&) = delete;

    // host:port of the listener ("[...]" around an IPv6 address).
    const std::string& address() const;
    std::uint16_t port() const;

    // A bridge started anew (the last one ended): later requests go to it.
    // Applied on the server's thread, between the steps of requests.
    void setBridge(BridgeEndpoint bridge);

private:
    struct Running;
    explicit EmbeddedServer(std::unique_ptr<Running> running);
    std::unique_ptr<Running> running_;
};

}  // namespace zembu::shell
