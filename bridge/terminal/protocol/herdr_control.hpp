#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gatewayapi/wire.hpp"

// herdr's pane-control protocol: one JSON record per line each way. Pure
// functions; the stream that speaks it is handleHerdrControl.
namespace zembu::bridge {

// 1 to 128 letters, digits, '_', '.', ':' or '-'.
bool validHerdrPaneName(std::string_view pane);

// herdr's words for taking one pane over at the given size.
std::vector<std::string> herdrControlArgs(const std::string& session, const std::string& pane, int cols, int rows);

// The record line (compact JSON, keys in ascending order, a line feed) for
// one client message; nothing for an acknowledgement, a selection, an
// unknown type, empty input or a size or scroll out of range.
std::optional<std::string> herdrControlCommand(const gatewayapi::PtyClientMessage& msg);

struct HerdrControlLine {
    std::string frame;  // output bytes for the client
    bool closed = false;
    std::string reason;  // why herdr closed the pane's control (may be empty)
    std::string error;   // a record that is not valid; what it gave still counts
};
// One line from herdr; a blank line gives nothing.
HerdrControlLine parseHerdrControlLine(std::string_view line);

}  // namespace zembu::bridge
