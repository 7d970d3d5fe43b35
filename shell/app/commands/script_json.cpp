/*
 * Serializes a JSON value, then copies the text byte by byte and replaces what could disturb a
 * surrounding script.
 */
#include "shell/app/commands/script_json.hpp"

#include <boost/json/serialize.hpp>

namespace zembu::shell {

std::string scriptJson(const boost::json::value& value) {
    const std::string json = boost::json::serialize(value);
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        // "<" only ever occurs inside strings, where \u003c means the same.
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            // In UTF-8, U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the third byte picks the
            // escape and the loop skips two further bytes.
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace zembu::shell
