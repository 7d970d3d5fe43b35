// encodeJson: any string becomes JSON that parses back to it (ill-formed
// UTF-8 as U+FFFD), and any document read back is the same document.
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "gatewayapi/json_encode.hpp"
#include "json_same.hpp"

using namespace zembu::bridge::gatewayapi;
namespace json = boost::json;

namespace {

void checkHtmlSafe(std::string_view encoded) {
    FUZZ_CHECK(encoded.find_first_of("<>&") == std::string_view::npos);
    for (unsigned char c : encoded) FUZZ_CHECK(c >= 0x20);
}

void checkString(std::string_view s) {
    const std::string encoded = encodeJson(json::value(json::string(s)));
    checkHtmlSafe(encoded);
    boost::system::error_code ec;
    const json::value back = json::parse(encoded, ec);
    FUZZ_CHECK(!ec && back.is_string());
    const std::string_view text = back.get_string();
    FUZZ_CHECK(zembu::isValidUtf8(text));
    if (zembu::isValidUtf8(s)) FUZZ_CHECK(text == s);
    // Replacing ill-formed parts is done once: the result encodes to itself.
    FUZZ_CHECK(encodeJson(back) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkString(text);

    boost::system::error_code ec;
    const json::value doc = json::parse(text, ec);
    if (ec) return 0;
    const std::string encoded = encodeJson(doc);
    checkHtmlSafe(encoded);
    const json::value back = json::parse(encoded, ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(sameJson(doc, back));
    return 0;
}
