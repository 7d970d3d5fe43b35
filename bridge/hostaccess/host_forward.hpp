#pragma once
#include "exchange/exchange.hpp"
#include "hostaccess/host_registry.hpp"

namespace zembu::bridge {

// "/v1/hosts/forward", "/v1/hosts/forwards" and "/v1/hosts/unforward": the
// requests are checked in full; forwarding itself is not in this version.
asio::awaitable<void> handleHostForward(Exchange& ex, HostRegistry& hosts);
asio::awaitable<void> handleHostForwards(Exchange& ex, HostRegistry& hosts);
asio::awaitable<void> handleHostUnforward(Exchange& ex, HostRegistry& hosts);

}  // namespace zembu::bridge
