#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zembu {

// The completion token of every wait on a request path: failures come back
// as values (`auto [ec, n] = co_await op(..., useTuple)`) instead of exceptions.
inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace zembu
