#include "exchange/exchange.hpp"

#include <boost/json.hpp>

#include "gatewayapi/json_encode.hpp"
#include "gatewayapi/request_target.hpp"

namespace zembu::bridge {

std::string Exchange::query(std::string_view key) const { return firstQueryValue(rawQuery, key).value_or(""); }

bool Exchange::hasQuery(std::string_view key) const { return firstQueryValue(rawQuery, key).has_value(); }

boost::json::value errorBody(std::string_view message) {
    boost::json::object o;
    o["error"] = message;
    return o;
}

asio::awaitable<void> writeJson(Exchange& ex, http::status status, const boost::json::value& v) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = gatewayapi::encodeJson(v) + "\n";
    res.keep_alive(ex.keepsConnection());
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(ex.stream, res, useTuple);
    if (ec) ex.keepAlive = false;
}

asio::awaitable<void> writeEmpty(Exchange& ex, http::status status) {
    http::response<http::empty_body> res{status, 11};
    res.keep_alive(ex.keepsConnection());
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(ex.stream, res, useTuple);
    if (ec) ex.keepAlive = false;
}

asio::awaitable<void> writeError(Exchange& ex, http::status status, std::string_view message) {
    co_await writeJson(ex, status, errorBody(message));
}

asio::awaitable<bool> requireMethod(Exchange& ex, http::verb want) {
    if (ex.method() == want) co_return true;
    co_await writeError(ex, http::status::method_not_allowed, "method not allowed");
    co_return false;
}

}  // namespace zembu::bridge
