// The wire decoders on any text a client or a remote daemon can send; what
// decodes encodes again and decodes to the same record.
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "gatewayapi/json_encode.hpp"
#include "gatewayapi/wire.hpp"
#include "json_same.hpp"

using namespace zembu::bridge::gatewayapi;
namespace json = boost::json;

namespace {

// A new message field has to be added here too, or its loss in the round trip would go unnoticed.
bool same(const PtyClientMessage& a, const PtyClientMessage& b) {
    return a.type == b.type && a.data == b.data && a.cols == b.cols && a.rows == b.rows && a.bytes == b.bytes &&
           a.direction == b.direction && a.lines == b.lines && a.pane == b.pane;
}

// Tries each record decoder on the same value. Most values fit none of them, which is fine, but
// one that decodes must survive encoding and decoding again. The json::parse calls here throw on
// bad text, so an encoder that writes invalid JSON also ends the run.
void checkRecords(const json::value& v) {
    if (auto mux = decodeMuxBinary(v)) {
        auto again = decodeMuxBinary(json::parse(encodeJson(toJson(*mux))));
        FUZZ_CHECK(again && again->os == mux->os && again->path == mux->path);
    }
    if (auto fwd = decodeHostForwardRequest(v)) {
        // The request is put together by hand under the field names its decoder reads, so a
        // renamed field has to be changed here as well.
        json::array ports;
        for (auto p : fwd->ports) ports.push_back(p);
        json::object o{{"host", fwd->host}, {"ports", std::move(ports)}};
        auto again = decodeHostForwardRequest(json::parse(encodeJson(o)));
        FUZZ_CHECK(again && again->host == fwd->host && again->ports == fwd->ports);
    }
    if (auto un = decodeHostUnforwardRequest(v)) {
        json::object o{{"host", un->host}, {"port", un->port}, {"pid", un->pid}};
        auto again = decodeHostUnforwardRequest(json::parse(encodeJson(o)));
        FUZZ_CHECK(again && again->host == un->host && again->port == un->port && again->pid == un->pid);
    }
}

// Finding no value within the limit is a valid answer. A value that is found must encode to text
// that both the plain parser and parseFirstValue, with its default limit, read back as the same
// value.
void checkFirstValue(std::string_view text, std::size_t limit) {
    auto v = parseFirstValue(text, limit);
    if (!v) return;
    // The value stands alone as a document, and reads back from its own encoding.
    const std::string encoded = encodeJson(*v);
    boost::system::error_code ec;
    json::value again = json::parse(encoded, ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(sameJson(*v, again));
    auto first = parseFirstValue(encoded);
    FUZZ_CHECK(first && sameJson(*v, *first));
    checkRecords(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The comparison is between decoded messages, not texts, as the input may be spaced or ordered
    // differently from the encoder's output.
    if (auto m = decodePtyClientMessage(text)) {
        const std::string encoded = encodeJson(toJson(*m));
        auto again = decodePtyClientMessage(encoded);
        FUZZ_CHECK(again && same(*again, *m));
    }

    checkFirstValue(text, text.size());
    // Half the size puts the limit inside the input, where it can cut through a value. The other
    // two calls use the exact size and a fixed 1048576 bytes.
    checkFirstValue(text, text.size() / 2);
    checkFirstValue(text, 1 << 20);

    const std::string error = decodeErrorBody(text);
    if (!error.empty()) {
        json::object o{{"error", error}};
        // Whatever decodeErrorBody does to a message, doing it a second time must change nothing.
        FUZZ_CHECK(decodeErrorBody(encodeJson(o)) == error);
    }
    return 0;
}
