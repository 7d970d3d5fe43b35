#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zembu::bridge {

// The last bytes a terminal's program wrote, kept to tell why it ended.
class OutputTail {
public:
    static constexpr std::size_t limit = 4096;
    void add(std::string_view bytes);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Why a terminal's program ended, as the close reason the client reads: a
// non-empty reason is an end that coming back would only meet again (the
// session ended or is not there, the login or host key was refused, the
// host is unknown); empty is a link that dropped, worth another try.
// exitStatus is the exit code, or 128 + the signal.
std::string terminalEndReason(int exitStatus, std::string_view tail);

}  // namespace zembu::bridge
