/*
 * Reads a file through POSIX calls in chunks of up to 16 KiB until end of file or the byte limit,
 * and hands back a failed open or read as errno in the result.
 */
#include "common/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.hpp"

namespace zembu {

FileBytes readWholeFile(const std::string& path, const FileReading& how) {
    FileBytes out;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (how.nonBlocking ? O_NONBLOCK : 0)));
    if (!fd) {
        out.error = errno;
        out.openFailed = true;
        return out;
    }
    char buf[16384];
    while (out.bytes.size() < how.maxBytes) {
        // With maxBytes at 20000, a full first read leaves 3616 to ask for.
        ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, how.maxBytes - out.bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.error = errno;
            // Drops what earlier reads gathered, so an error never comes with partial content.
            out.bytes.clear();
            return out;
        }
        if (n == 0) break;
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace zembu
