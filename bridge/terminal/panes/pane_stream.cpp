/*
 * Shortens a close reason to its byte limit by cutting first, then copying only the whole, valid
 * UTF-8 sequences left in the cut text.
 */
#include "terminal/panes/pane_stream.hpp"

#include "common/text.hpp"

namespace zembu::bridge {

namespace {
constexpr std::size_t closeReasonMax = 120;

// Bytes of a UTF-8 sequence by its first byte; 0 for a byte no sequence starts with.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}
}  // namespace

std::string truncateCloseReason(std::string_view text) {
    text = trimSpace(text);
    if (text.size() <= closeReasonMax) return std::string(text);
    text = text.substr(0, closeReasonMax);
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = sequenceLength(static_cast<unsigned char>(text[i]));
        // A character split by the cut fails the length test: a 3-byte one at index 118 would end
        // at 121, past 120, so its two remaining bytes are skipped singly.
        if (len > 0 && i + len <= text.size() && isValidUtf8(text.substr(i, len))) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            ++i;
        }
    }
    return out;
}

}  // namespace zembu::bridge
