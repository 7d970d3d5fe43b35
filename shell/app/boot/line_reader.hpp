#pragma once
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"
#include "shell/app/core/thread_group.hpp"

namespace zembu::shell {

// Buffered reader of LF-terminated lines from a pipe.
class LineReader {
public:
    enum class Status { line, eof, error, timeout, stopped };
    struct Result {
        Status status;
        std::string text;   // the line, with its LF (and any CR) still attached
        std::string error;  // for Status::error
    };

    explicit LineReader(UniqueFd fd, std::size_t capacity = 8192);

    // Reads one line, blocking until an LF, the end of the pipe, the
    // deadline or a stop request. At the end of the pipe a partial last line
    // is returned as a line; with nothing read, the status is eof. A line
    // that is not UTF-8 is an error.
    Result readLine(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                    std::stop_token stop = {});

private:
    UniqueFd fd_;
    std::size_t capacity_;
    std::string buffer_;
};

// Drops one trailing LF, then one trailing CR.
std::string_view trimLineEnd(std::string_view line);

// Starts a thread in `owner` that writes every line of `reader` to `outFd`
// as "<prefix><line>\n" until the end of the pipe, the first read error or
// the owner's stop request (a child's children may keep the pipe open).
void startLineRelay(ThreadGroup& owner, LineReader reader, std::string prefix, int outFd);

}  // namespace zembu::shell
