#pragma once
#include <boost/beast/websocket.hpp>

#include "exchange/asio_util.hpp"

namespace zembu::bridge {

namespace websocket = beast::websocket;
using PtyWebSocket = websocket::stream<beast::tcp_stream>;

}  // namespace zembu::bridge
