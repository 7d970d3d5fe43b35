#pragma once
#include "exchange/exchange.hpp"
#include "hostaccess/host_registry.hpp"

namespace zembu::bridge {

// "/hosts/<target>/<path>": relays the request to <path> on the host's
// gateway through an `ssh -W` relay and the answer back unchanged.
asio::awaitable<void> handleHostProxy(Exchange& ex, HostRegistry& hosts);

}  // namespace zembu::bridge
