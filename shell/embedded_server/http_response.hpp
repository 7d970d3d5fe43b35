#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace zembu::shell::http {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kJson = "application/json; charset=utf-8";

std::string_view reasonPhrase(int status);

// The exact head every answer of the server itself carries.
std::string responseHead(int status, std::string_view contentType, std::size_t contentLength);

// Content type for a file name, from the extension of its last segment.
std::string_view contentTypeFor(std::string_view name);

// Writes the head and, unless `headOnly`, the body straight from `body`'s own
// memory; then shuts the sending side down and closes the connection. When the
// request may still be sending (`requestMayContinue`, or bytes are waiting),
// it first reads until the peer has finished. Throws
// boost::system::system_error when the write fails.
boost::asio::awaitable<void> writeResponse(boost::asio::ip::tcp::socket& socket, int status,
                                           std::string_view contentType, std::string_view body,
                                           bool headOnly, bool requestMayContinue = true);

}  // namespace zembu::shell::http
