#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace zembu::shell {

// Buffered reader of LF-terminated lines from a pipe.
class LineReader {
public:
    enum class Status { line, eof, error, timeout };
    struct Result {
        Status status;
        std::string text;   // the line, with its LF (and any CR) still attached
        std::string error;  // for Status::error
    };

    explicit LineReader(UniqueFd fd, std::size_t capacity = 8192);

    // Reads one line, blocking until an LF, the end of the pipe, or the
    // deadline. At the end of the pipe a partial last line is returned as a
    // line; with nothing read, the status is eof.
    Result readLine(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

private:
    UniqueFd fd_;
    std::size_t capacity_;
    std::string buffer_;
};

bool isValidUtf8(std::string_view s);

// Drops one trailing LF, then one trailing CR.
std::string_view trimLineEnd(std::string_view line);

// Starts a detached thread that writes every line of `reader` to `out` as
// "<prefix><line>\n" until the end of the pipe or the first read error.
void startLineRelay(LineReader reader, std::string prefix, int outFd);

}  // namespace zembu::shell
