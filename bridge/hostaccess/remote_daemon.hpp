#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "exchange/asio_util.hpp"
#include "hostaccess/ssh_transport.hpp"

namespace zembu::bridge {

class HostEntry;
class HostRegistry;

struct GatewayAnswer {
    bool ok = false;  // a response arrived
    std::string error;
    SshTransport::Absence absence = SshTransport::Absence::none;  // why no relay, when none
    int status = 0;
    std::string body;
};

// One request to the host's own daemon (proven by its relay), without the
// proxy's error answer; the body is read up to `bodyLimit` bytes.
asio::awaitable<GatewayAnswer> gatewayRequest(HostEntry& entry, http::verb method, std::string target,
                                              std::chrono::seconds deadline, std::size_t bodyLimit);

struct RemoteMuxBinary {
    std::string path;  // empty when nothing usable was found
    std::string os;
};

// Asks the remote daemon where tmux or herdr lives (15 s deadline).
asio::awaitable<RemoteMuxBinary> resolveRemoteMuxBinary(HostRegistry& hosts, std::string host, std::string mux);
// Asks the remote daemon to switch herdr's sidebar mode (20 s deadline);
// returns the error text, empty on success.
asio::awaitable<std::string> applyRemoteHerdrSidebar(HostRegistry& hosts, std::string host, std::string mode,
                                                     std::string session);

}  // namespace zembu::bridge
