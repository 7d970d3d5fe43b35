#pragma once
#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace zembu {

// Who made a TCP socket of this machine: the user that owns the socket whose
// own end is `local` and whose other end is `remote`. For a connection a
// server accepted, pass the client's end as `local` (its remote endpoint) and
// the server's as `remote`: the answer is the client's user. nullopt when no
// such socket is found. Loopback peers only: the kernel knows both ends.
std::optional<uid_t> tcpSocketOwner(const boost::asio::ip::tcp::endpoint& local,
                                    const boost::asio::ip::tcp::endpoint& remote);

// The user of the process at the other end of `socket` (a loopback connection).
std::optional<uid_t> peerUser(const boost::asio::ip::tcp::socket& socket);

}  // namespace zembu
