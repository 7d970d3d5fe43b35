/*
 * Translates between the client's messages and herdr's line-based JSON records, and builds the
 * command that starts the exchange. A client message becomes one record line, or nothing when it
 * has no valid counterpart. In the other direction a line is trimmed, decoded as JSON and reduced
 * to output bytes, a closing mark or an error, which the stream's reader then acts on. No state is
 * kept between calls, so each line must arrive whole.
 */
#include "terminal/protocol/herdr_control.hpp"

#include <boost/json.hpp>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "gatewayapi/json_encode.hpp"

namespace zembu::bridge {

namespace {
constexpr std::size_t paneNameMax = 128;
constexpr std::int64_t maxCols = 500;
constexpr std::int64_t maxRows = 200;
constexpr std::int64_t maxScrollLines = 1000;

bool paneNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-';
}

bool inRange(std::int64_t v, std::int64_t limit) { return v >= 1 && v <= limit; }

// Members are inserted in ascending key order, which the encoder keeps.
std::string recordLine(const boost::json::object& record) { return gatewayapi::encodeJson(record) + "\n"; }
}  // namespace

bool validHerdrPaneName(std::string_view pane) {
    if (pane.empty() || pane.size() > paneNameMax) return false;
    for (char c : pane)
        if (!paneNameChar(c)) return false;
    return true;
}

std::vector<std::string> herdrControlArgs(const std::string& session, const std::string& pane, int cols, int rows) {
    std::vector<std::string> args;
    // An empty session leaves the option out altogether rather than passing an empty value.
    if (!session.empty()) args = {"--session", session};
    args.insert(args.end(), {"terminal", "session", "control", pane, "--takeover", "--cols", std::to_string(cols),
                             "--rows", std::to_string(rows)});
    return args;
}

std::optional<std::string> herdrControlCommand(const gatewayapi::PtyClientMessage& msg) {
    boost::json::object record;
    if (msg.type == "input") {
        if (msg.data.empty()) return std::nullopt;
        record["bytes"] = base64Encode(msg.data);
        record["type"] = "terminal.input";
    } else if (msg.type == "resize") {
        if (!inRange(msg.cols, maxCols) || !inRange(msg.rows, maxRows)) return std::nullopt;
        record["cols"] = msg.cols;
        record["rows"] = msg.rows;
        record["type"] = "terminal.resize";
    } else if (msg.type == "scroll") {
        if ((msg.direction != "up" && msg.direction != "down") || !inRange(msg.lines, maxScrollLines))
            return std::nullopt;
        record["direction"] = msg.direction;
        record["lines"] = msg.lines;
        record["type"] = "terminal.scroll";
    } else {
        // The pane stream handles "ack" and "ping" before calling this, so what ends here, such as
        // "select", is dropped without a record being written.
        return std::nullopt;
    }
    return recordLine(record);
}

HerdrControlLine parseHerdrControlLine(std::string_view line) {
    HerdrControlLine out;
    line = trimSpace(line);
    if (line.empty()) return out;
    auto record = gatewayapi::decodeHerdrControlRecord(line, out.error);
    // Returning here leaves the frame empty and `closed` false, so handleLine logs any error and
    // keeps reading.
    if (!record) return out;
    if (record->type == "terminal.frame") {
        Base64Decoded decoded = base64Decode(record->bytes);
        // Bytes and error are both passed on: handleLine logs the error, yet still forwards a
        // frame that is not empty.
        out.frame = std::move(decoded.bytes);
        out.error = std::move(decoded.error);
    } else if (record->type == "terminal.closed") {
        out.closed = true;
        out.reason = std::move(record->reason);
    }
    // Any other record type comes out with no frame and no closing mark, so the reader passes over
    // it.
    return out;
}

}  // namespace zembu::bridge
