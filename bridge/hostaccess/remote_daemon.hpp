#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "exchange/asio_util.hpp"

namespace zembu::bridge {

class HostRegistry;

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
