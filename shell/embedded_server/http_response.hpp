#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/completion_token.hpp"

namespace zembu::shell::http {

inline constexpr std::string_view textPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view applicationJson = "application/json; charset=utf-8";

std::string_view reasonPhrase(int status);

// The exact head every answer of the server itself carries.
std::string responseHead(int status, std::string_view contentType, std::size_t contentLength);

// Writes the head and, unless `headOnly`, the body straight from `body`'s own
// memory; then shuts the sending side down and closes the connection. When the
// request may still be sending (`requestMayContinue`, or bytes are waiting),
// it first reads until the peer has finished. Returns the write's failure.
boost::asio::awaitable<boost::system::error_code> writeResponse(boost::asio::ip::tcp::socket& socket, int status,
                                                                std::string_view contentType, std::string_view body,
                                                                bool headOnly, bool requestMayContinue = true);

}  // namespace zembu::shell::http
