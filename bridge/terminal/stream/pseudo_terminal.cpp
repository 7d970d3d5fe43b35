/*
 * Opens a pseudo-terminal pair with its initial size, then starts a child process on the slave
 * end. The caller keeps the master, which also serves later resizes. Failures to open are reported
 * through the error code with an empty result.
 */
#include "terminal/stream/pseudo_terminal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

namespace zembu::bridge {

namespace {

// Must run before any other call that could overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

std::optional<PtyPair> openPseudoTerminal(int cols, int rows, std::error_code& ec) {
    ec.clear();
    // posix_openpt rather than openpty: both ends are close-on-exec from the
    // start, so a child forked by another thread meanwhile cannot inherit them.
    PtyPair p;
    // Only the master is non-blocking; the slave is opened without that flag, so the child gets
    // ordinary blocking input and output.
    p.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!p.master) {
        ec = lastError();
        return std::nullopt;
    }
    char name[128];
    // The slave can't be opened until it has been granted and unlocked.
    if (::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0 ||
        ::ptsname_r(p.master.get(), name, sizeof name) != 0) {
        ec = lastError();
        return std::nullopt;
    }
    p.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!p.slave) {
        ec = lastError();
        return std::nullopt;
    }
    if (!resizePseudoTerminal(p.master.get(), cols, rows)) {
        ec = lastError();
        return std::nullopt;
    }
    return p;
}

bool resizePseudoTerminal(int masterFd, int cols, int rows) {
    winsize ws{};
    // The cast keeps the low 16 bits, so 65536 would become 0.
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    return ::ioctl(masterFd, TIOCSWINSZ, &ws) == 0;
}

std::optional<Process> startOnPseudoTerminal(PtyPair& pty, const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& env, std::error_code& ec) {
    SpawnOptions o;
    o.program = program;
    o.args = args;
    o.env = env;
    o.controllingTty = pty.slave.get();
    auto child = spawnProcess(o, ec);
    // Dropped whether or not the spawn worked: a slave still open here would keep the master from
    // seeing a hang-up when the child exits.
    pty.slave.reset();
    return child;
}

}  // namespace zembu::bridge
