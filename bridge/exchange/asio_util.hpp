#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zembu::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Completion token that hands errors back as values: `auto [ec, n] = co_await op(..., useTuple)`.
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace zembu::bridge
