#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembu::bridge::gatewayapi {

struct HostForward {
    std::string host;
    std::int64_t port = 0;
    std::int64_t pid = 0;  // omitted when zero
    std::string name;      // omitted when empty
};

struct HostForwards {
    std::vector<HostForward> forwards;
};

struct OKResult {
    bool ok = true;
};

struct HostForwardRequest {
    std::string host;
    std::vector<std::int64_t> ports;
};

struct HostUnforwardRequest {
    std::string host;
    std::int64_t port = 0;
    std::int64_t pid = 0;
};

struct PtyClientMessage {
    std::string type;
    std::string data;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    std::int64_t bytes = 0;
    std::string direction;
    std::int64_t lines = 0;
    std::string pane;
};

// One line from herdr's pane-control command.
struct HerdrControlRecord {
    std::string type;   // "terminal.frame" or "terminal.closed"; others are ignored
    std::string bytes;  // a frame's output, standard base64
    std::string reason;
};

struct MuxBinary {
    std::string os;
    std::string path;
};

boost::json::value toJson(const HostForward& v);
boost::json::value toJson(const HostForwards& v);
boost::json::value toJson(const OKResult& v);
boost::json::value toJson(const PtyClientMessage& v);
boost::json::value toJson(const MuxBinary& v);
boost::json::value addressLine(std::string_view address);

// Decoders: keys match without regard to case, unknown keys are ignored,
// null leaves a member at zero, a value of the wrong type fails the whole record.
std::optional<HostForwardRequest> decodeHostForwardRequest(const boost::json::value& v);
std::optional<HostUnforwardRequest> decodeHostUnforwardRequest(const boost::json::value& v);
std::optional<MuxBinary> decodeMuxBinary(const boost::json::value& v);
// A terminal message must be one complete JSON document.
std::optional<PtyClientMessage> decodePtyClientMessage(std::string_view text);
// One herdr record (one complete JSON document); `error` says why not.
std::optional<HerdrControlRecord> decodeHerdrControlRecord(std::string_view text, std::string& error);
// The `error` member of an error body, empty when absent.
std::string decodeErrorBody(std::string_view text);

// Reads the first JSON value from the front of `body`; nullopt when it is
// not valid or does not end within `limit` bytes. Trailing bytes are not examined.
std::optional<boost::json::value> parseFirstValue(std::string_view body, std::size_t limit = 1 << 20);

}  // namespace zembu::bridge::gatewayapi
