/*
 * Turns the bytes of a pipe into whole lines and can copy them, prefixed, to another descriptor.
 * readLine serves lines out of buffer_ first and reads more only when no LF is there; what follows
 * the LF stays for the next call. A reader therefore carries state and belongs to one thread at a
 * time, which is why startLineRelay moves it into the thread it starts.
 */
#include "shell/app/boot/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "shell/app/core/wait_readable.hpp"

namespace zembu::shell {

LineReader::LineReader(UniqueFd fd, std::size_t capacity) : fd_(std::move(fd)), capacity_(capacity) {}

LineReader::Result LineReader::readLine(std::optional<std::chrono::steady_clock::time_point> deadline,
                                        std::stop_token stop) {
    // Marks how much of buffer_ is known to hold no LF, so that a long line arriving in pieces is
    // not searched from its start after every read.
    std::size_t scanned = 0;
    while (true) {
        if (auto lf = buffer_.find('\n', scanned); lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf + 1);
            buffer_.erase(0, lf + 1);
            // The line has already left buffer_, so a bad one is used up and a later call goes on
            // with the next.
            if (!isValidUtf8(line)) return {Status::error, {}, "stream did not contain valid UTF-8"};
            return {Status::line, std::move(line), {}};
        }
        scanned = buffer_.size();
        // With neither a deadline nor a usable stop token, the read below simply blocks. A timeout
        // or stop leaves a partial line in buffer_ for a later call.
        if (deadline || stop.stop_possible()) {
            switch (waitReadable(fd_.get(), deadline, stop)) {
                case WaitResult::ready: break;
                case WaitResult::timeout: return {Status::timeout, {}, {}};
                case WaitResult::stopped: return {Status::stopped, {}, {}};
                case WaitResult::failed: return {Status::error, {}, std::strerror(errno)};
            }
        }
        char chunk[8192];
        // Bounds one read, not the length of a line, which can grow through many reads. A capacity
        // of 0 would make read return 0 and look like the end of the pipe.
        std::size_t want = std::min(sizeof chunk, capacity_);
        ssize_t n = ::read(fd_.get(), chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {Status::error, {}, std::strerror(errno)};
        if (n == 0) {
            if (buffer_.empty()) return {Status::eof, {}, {}};
            // Hands out the last line without its LF. buffer_ is empty afterwards, so the next
            // call meets the end of the pipe again and reports eof.
            std::string line = std::move(buffer_);
            buffer_.clear();
            if (!isValidUtf8(line)) return {Status::error, {}, "stream did not contain valid UTF-8"};
            return {Status::line, std::move(line), {}};
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// "x\r\n" and "x\r" both become "x", while "x\n\n" keeps its first LF. The result points into the
// argument's memory.
std::string_view trimLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// `outFd` is borrowed: it is not closed here and must stay open as long as the thread can write.
void startLineRelay(ThreadGroup& owner, LineReader reader, std::string prefix, int outFd) {
    owner.start([reader = std::move(reader), prefix = std::move(prefix), outFd](std::stop_token stop) mutable {
        while (true) {
            auto r = reader.readLine(std::nullopt, stop);
            if (r.status != LineReader::Status::line) return;
            std::string out = prefix;
            out += trimLineEnd(r.text);
            out += '\n';
            // One write per line so relayed lines never interleave mid-line.
            std::size_t off = 0;
            // A write may take only part of the line, so the rest is sent from `off`.
            while (off < out.size()) {
                ssize_t n = ::write(outFd, out.data() + off, out.size() - off);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                off += static_cast<std::size_t>(n);
            }
        }
    });
}

}  // namespace zembu::shell
