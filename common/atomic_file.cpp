/*
 * Replaces a file through one chain of steps that stops at the first failure, with helpers that
 * finish short writes and find the directory whose entry the rename changes.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.hpp"

namespace zembu {

namespace {

bool writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// "name" gives ".", "/name" gives "/" and "/a/name" gives "/a".
std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int writeFileAtomically(const std::string& path, std::string_view content, mode_t mode, Survives survives) {
    const bool flush = survives == Survives::machineCrash;
    const std::string dir = parentOf(path);
    std::string temp = path + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return errno;
    errno = 0;
    // Mode, content and any flush come before the rename makes the file visible. release hands the
    // descriptor to close, so that UniqueFd does not close it a second time.
    const bool done = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), content) && (!flush || ::fsync(fd.get()) == 0) &&
                      ::close(fd.release()) == 0 && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!done) {
        // A write that returns 0 can leave errno at 0, which callers would read as success, so EIO
        // takes its place.
        const int err = errno ? errno : EIO;
        ::unlink(temp.c_str());
        return err;
    }
    // The rename itself reaches the disk with the directory.
    if (!flush) return 0;
    if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) ::fsync(d.get());
    return 0;
}

}  // namespace zembu
