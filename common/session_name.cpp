/*
 * Checks session names against lists of refused characters; muxSessionError decides, and both
 * yes-or-no checks rest on it.
 */
#include "common/session_name.hpp"

namespace zembu {

bool validMuxSession(std::string_view session) { return muxSessionError(session).empty(); }

std::string_view muxSessionError(std::string_view session) {
    // Unsigned, because UTF-8 bytes from 0x80 up could be negative as plain char and pass for
    // control characters.
    for (unsigned char c : session)
        if (c < 0x20 || c == 0x7f) return "invalid muxSession: control characters are not allowed";
    if (session.find_first_of(std::string_view(" ;|&$`")) != std::string_view::npos) return "invalid muxSession";
    return {};
}

bool validNewSessionName(std::string_view name) {
    if (name.empty() || name.size() > 100 || name.front() == '-') return false;
    return validMuxSession(name) && name.find_first_of(std::string_view(".:")) == std::string_view::npos;
}

}  // namespace zembu
