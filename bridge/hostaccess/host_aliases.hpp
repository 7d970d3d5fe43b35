#pragma once
#include "exchange/exchange.hpp"

namespace zembu::bridge {

// GET "/v1/hosts/aliases": the Host names of this user's ~/.ssh/config that
// are not patterns, in the file's order, each with the HostName, User and
// Port its own block gives (members left out otherwise):
// {"aliases":[{"name":"devbox","hostName":"10.0.0.5","user":"me","port":"2222"}]}.
// No file (or no HOME) gives an empty list.
asio::awaitable<void> handleHostAliases(Exchange& ex);

}  // namespace zembu::bridge
