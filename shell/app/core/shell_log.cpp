/*
 * Sends each line to standard error first and then to the log file, opened afresh for every call,
 * so a file failure never costs the standard error copy.
 */
#include "shell/app/core/shell_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>

namespace zembu::shell {

void appendShellLog(const CoreState& state, std::string_view text) {
    // The newline joins the text here so that both go out in a single write.
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);

    std::error_code ec;
    std::filesystem::create_directories(state.logPath.parent_path(), ec);
    // One write on an O_APPEND descriptor keeps concurrent lines whole.
    int fd = ::open(state.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

}  // namespace zembu::shell
