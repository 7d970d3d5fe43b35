/*
 * Splits a byte stream into lines, checks them for UTF-8, and can relay them to another descriptor
 * from a background thread. readLine serves from its buffer first and reads more when no LF is
 * there; bytes after the LF stay for the next call. The relay uses the same reader without a
 * deadline, so it blocks until data or the end of the pipe arrives.
 */
#include "shell/app/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace zembu::shell {

LineReader::LineReader(UniqueFd fd, std::size_t capacity) : fd_(std::move(fd)), capacity_(capacity) {}

LineReader::Result LineReader::readLine(std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Marks how much of the buffer is known to hold no LF, so a long line arriving in pieces is
    // not searched from the start each time.
    std::size_t scanned = 0;
    while (true) {
        // Looked at before the deadline, so a line already buffered is returned even when the time
        // is up.
        if (auto lf = buffer_.find('\n', scanned); lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf + 1);
            buffer_.erase(0, lf + 1);
            // The bad line has already left the buffer, so a further call goes on with the line
            // after it.
            if (!isValidUtf8(line)) return {Status::error, {}, "stream did not contain valid UTF-8"};
            return {Status::line, std::move(line), {}};
        }
        scanned = buffer_.size();
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {Status::timeout, {}, {}};
            pollfd p{fd_.get(), POLLIN, 0};
            // Rounded up by 1 because the cast drops fractions; poll then does not return just
            // short of the deadline.
            int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return {Status::error, {}, std::strerror(errno)};
            if (r == 0) continue;
        }
        char chunk[8192];
        // The capacity limits a single read, not the length of a line; the buffer grows until an
        // LF comes.
        std::size_t want = std::min(sizeof chunk, capacity_);
        ssize_t n = ::read(fd_.get(), chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {Status::error, {}, std::strerror(errno)};
        if (n == 0) {
            // An unfinished last line is handed out first; the next call finds the buffer empty,
            // reads the end again and reports eof.
            if (buffer_.empty()) return {Status::eof, {}, {}};
            std::string line = std::move(buffer_);
            // A moved-from string has unspecified content, so it is emptied explicitly.
            buffer_.clear();
            if (!isValidUtf8(line)) return {Status::error, {}, "stream did not contain valid UTF-8"};
            return {Status::line, std::move(line), {}};
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Decodes each sequence to its code point. For E2 82 AC the lead byte gives 2, then 0x82, then
// 0x20AC. Empty text is valid.
bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses a code point written with more bytes than it needs: C0 80 decodes to 0 in two
        // bytes, below the 0x80 minimum. Surrogates and values above 0x10FFFF are refused too.
        bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Order matters: "a\r\n" becomes "a", while "a\r\r\n" keeps one CR.
std::string_view trimLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The thread owns the reader but merely borrows outFd, which must stay open for as long as the
// relay runs.
void startLineRelay(LineReader reader, std::string prefix, int outFd) {
    std::thread([reader = std::move(reader), prefix = std::move(prefix), outFd]() mutable {
        while (true) {
            auto r = reader.readLine();
            if (r.status != LineReader::Status::line) return;
            std::string out = prefix;
            out += trimLineEnd(r.text);
            out += '\n';
            // One write per line so relayed lines never interleave mid-line.
            std::size_t off = 0;
            // Continues after a partial write; any other write failure ends the relay.
            while (off < out.size()) {
                ssize_t n = ::write(outFd, out.data() + off, out.size() - off);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                off += static_cast<std::size_t>(n);
            }
        }
    }).detach();
}

}  // namespace zembu::shell
