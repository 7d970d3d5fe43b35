/*
 * Reduces sizes asked for by the client to an int, with 0 for whatever is out of range or
 * unreadable.
 */
#include "terminal/protocol/client_size.hpp"

#include <charconv>

namespace zembu::bridge {

int clientSize(std::int64_t value, std::int64_t limit) {
    return value >= 1 && value <= limit ? static_cast<int>(value) : 0;
}

int querySize(const std::string& text, std::int64_t limit) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the text: "80x" gives 0.
    if (ec != std::errc{} || end != text.data() + text.size()) return 0;
    return clientSize(value, limit);
}

}  // namespace zembu::bridge
