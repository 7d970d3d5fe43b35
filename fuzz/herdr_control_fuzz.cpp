// herdr's pane-control records: the lines herdr sends, and base64 both ways.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "fuzz_check.hpp"
#include "terminal/protocol/herdr_control.hpp"

using namespace zembu;
using namespace zembu::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const HerdrControlLine line = parseHerdrControlLine(text);
    FUZZ_CHECK(!(line.closed && !line.frame.empty()));
    FUZZ_CHECK(line.closed || line.reason.empty());

    // Decoding keeps whole groups only, and what it keeps encodes back to
    // the text it came from when nothing went wrong.
    const Base64Decoded decoded = base64Decode(text);
    FUZZ_CHECK(decoded.bytes.size() <= text.size() / 4 * 3);
    if (decoded.error.empty() && text.find_first_of("\r\n") == std::string_view::npos) {
        const std::string again = base64Encode(decoded.bytes);
        FUZZ_CHECK(base64Decode(again).bytes == decoded.bytes);
    }
    const std::string encoded = base64Encode(text);
    FUZZ_CHECK(encoded.size() % 4 == 0);
    const Base64Decoded back = base64Decode(encoded);
    FUZZ_CHECK(back.error.empty() && back.bytes == text);
    return 0;
}
