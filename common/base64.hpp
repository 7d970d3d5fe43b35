#pragma once
#include <string>
#include <string_view>

// Standard base64 (RFC 4648 alphabet, with padding).
namespace zembu {

std::string base64Encode(std::string_view bytes);

struct Base64Decoded {
    std::string bytes;
    // Empty when the whole input was valid; otherwise where it went wrong.
    // `bytes` then holds what the groups before the fault gave.
    std::string error;
};
// Line breaks inside the text are skipped, as mail and PEM writers put them.
Base64Decoded base64Decode(std::string_view text);

}  // namespace zembu
