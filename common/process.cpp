/*
 * Starts a child with fork and execve and follows it until it is reaped. Program lookup, argument
 * and environment arrays and pipes are prepared before the fork, because the child may then make
 * only async-signal-safe calls. The child sends the errno of a failed step over a close-on-exec
 * pipe, and the parent blocks on that pipe until it gets an error or end of file. The resulting
 * Process owns the pid, and its methods share one reaped flag and status, so a child already
 * collected is not signalled or waited for again.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace zembu {

namespace {

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// Only async-signal-safe calls from here until exec.
[[noreturn]] void childFail(int reportFd, int err) {
    // An int is far below PIPE_BUF, so the parent gets it whole or not at all.
    ssize_t n = ::write(reportFd, &err, sizeof err);
    (void)n;
    ::_exit(127);
}

bool moveTo(int from, int to) {
    // dup2 onto the same number does nothing and would leave close-on-exec set. Between different
    // numbers the copy starts without that flag.
    if (from == to) return ::fcntl(from, F_SETFD, 0) == 0;  // keep it across exec
    return ::dup2(from, to) >= 0;
}

// Async-signal-safe. A descriptor some library opened without close-on-exec
// (a listening socket, say) would otherwise outlive us in the child: a tmux
// server kept the daemon's port bound after the daemon had ended.
void closeFrom3Except(int keep, int fdLimit) {
    auto closeRange = [&](unsigned first, unsigned last) {
        if (first > last) return;
        // One call covers the whole range; where the kernel refuses it, the loop closes
        // descriptors one by one up to fdLimit.
        if (::syscall(SYS_close_range, first, last, 0) == 0) return;
        for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(fdLimit); ++fd) ::close(static_cast<int>(fd));
    };
    if (keep < 3) return closeRange(3, ~0U);
    // With keep = 7 this closes 3 to 6 and then 8 upwards. With keep = 3 the first range is 3 to
    // 2, which closeRange skips as empty.
    closeRange(3, static_cast<unsigned>(keep) - 1);
    closeRange(static_cast<unsigned>(keep) + 1, ~0U);
}

// Bounds the fallback loop above: an unknown, unlimited or larger limit becomes 1048576. It is
// called before the fork, as getrlimit is not on the async-signal-safe list.
int descriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 20)) return 1 << 20;
    return static_cast<int>(rl.rlim_cur);
}

}  // namespace

std::string findExecutable(const std::string& name, const char* pathValue) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string{};
    const char* path = pathValue ? pathValue : std::getenv("PATH");
    if (!path) path = "/usr/local/bin:/usr/bin:/bin";
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        // An empty PATH entry means the current directory, as in "/bin::/usr/bin".
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st {};
        // Folders can pass the X_OK test too, so the regular file check is needed.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

std::optional<Process> spawnProcessImpl(const SpawnOptions& o, std::error_code& ec) {
    ec.clear();
    // Searches the parent's PATH, even when o.env gives the child another one.
    std::string resolved = findExecutable(o.program);
    if (resolved.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }

    std::vector<std::string> argStore;
    argStore.reserve(o.args.size() + 1);
    argStore.push_back(o.program);
    argStore.insert(argStore.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argStore is complete; growing it later could move the strings
    // and leave argv dangling.
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    std::vector<char*> envp;
    char** envArray = environ;
    if (o.env) {
        envStore = *o.env;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        envArray = envp.data();
    }

    UniqueFd inR, inW, outR, outW, errR, errW, repR, repW;
    auto fail = [&](int e) {
        ec = std::error_code(e, std::generic_category());
        return std::nullopt;
    };
    // With a terminal or stdioFd the modes do not apply, so no pipes are made and the returned
    // stream descriptors stay empty.
    if (o.controllingTty < 0 && o.stdioFd < 0) {
        if (o.in == StdioMode::pipe && !makePipe(inR, inW)) return fail(errno);
        if (o.out == StdioMode::pipe && !makePipe(outR, outW)) return fail(errno);
        if (o.err == StdioMode::pipe && !makePipe(errR, errW)) return fail(errno);
    }
    if (!makePipe(repR, repW)) return fail(errno);
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));

    const char* workDir = o.workingDir.empty() ? nullptr : o.workingDir.c_str();
    const char* file = resolved.c_str();
    const int fdLimit = descriptorLimit();

    // Taken before the fork so the child can tell whether it has been handed to a new parent
    // already.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return fail(errno);
    if (pid == 0) {
        int rep = repW.get();
        if (o.parentDeathSignal != 0) {
            if (::prctl(PR_SET_PDEATHSIG, o.parentDeathSignal) != 0) childFail(rep, errno);
            // The parent may have gone before the request took effect.
            if (::getppid() != parent) ::_exit(127);
        }
        // exec keeps the signal mask and ignored signals. Without these resets the child would
        // inherit whatever the calling thread had blocked or the parent ignored.
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) ::signal(s, SIG_DFL);
        if (o.controllingTty >= 0) {
            // TIOCSCTTY needs a session leader without a controlling terminal, which setsid
            // provides, so it has to come first.
            if (::setsid() < 0) childFail(rep, errno);
            if (::ioctl(o.controllingTty, TIOCSCTTY, 0) < 0) childFail(rep, errno);
            for (int t = 0; t < 3; ++t)
                if (::dup2(o.controllingTty, t) < 0) childFail(rep, errno);
            // A number from 0 to 2 is now one of the child's own streams and must stay open.
            if (o.controllingTty > 2) ::close(o.controllingTty);
        } else if (o.stdioFd >= 0) {
            if (::setsid() < 0) childFail(rep, errno);
            for (int t = 0; t < 3; ++t)
                if (::dup2(o.stdioFd, t) < 0) childFail(rep, errno);
            if (o.stdioFd > 2) ::close(o.stdioFd);
        } else {
            if (o.newProcessGroup) ::setpgid(0, 0);
            auto pick = [&](StdioMode m, int pipeEnd, int self) {
                switch (m) {
                    case StdioMode::inherit: return self;
                    case StdioMode::pipe: return pipeEnd;
                    case StdioMode::null: return devNull.get();
                    case StdioMode::merge: return -2;
                }
                return self;
            };
            int in = pick(o.in, inR.get(), 0);
            int out = pick(o.out, outW.get(), 1);
            int err = pick(o.err, errW.get(), 2);
            if (in >= 0 && !moveTo(in, 0)) childFail(rep, errno);
            if (out >= 0 && !moveTo(out, 1)) childFail(rep, errno);
            // Resolved only after stdout is in place, so stderr follows it wherever it went: pipe,
            // /dev/null or the inherited stream.
            if (err == -2) err = 1;
            if (err >= 0 && !moveTo(err, 2)) childFail(rep, errno);
        }
        // The report pipe is close-on-exec itself; it must stay open until exec.
        closeFrom3Except(rep, fdLimit);
        // Changed in the child, so the parent's own directory is untouched.
        if (workDir && ::chdir(workDir) != 0) childFail(rep, errno);
        ::execve(file, argv.data(), envArray);
        // Reached only when execve has failed, as it does not return on success.
        childFail(rep, errno);
    }

    // While the parent held its own write end, the read below could never see end of file.
    repW.reset();
    Process p;
    p.pid_ = pid;
    p.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (p.pidfd_) ::fcntl(p.pidfd_.get(), F_SETFD, FD_CLOEXEC);
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(repR.get(), &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    // A whole int means a step failed: for a missing file childErr is ENOENT, which becomes `ec`.
    // The child is reaped first so that it does not stay a zombie. A successful exec closes the
    // pipe and read returns 0.
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        p.wait();
        ec = std::error_code(childErr, std::generic_category());
        return std::nullopt;
    }
    p.stdinFd = std::move(inW);
    p.stdoutFd = std::move(outR);
    p.stderrFd = std::move(errR);
    return p;
}

std::optional<Process> spawnProcess(const SpawnOptions& opts, std::error_code& ec) {
    return spawnProcessImpl(opts, ec);
}

// The source's pid becomes -1, so it no longer counts as running and its destructor leaves the
// child alone.
Process::Process(Process&& o) noexcept
    : stdinFd(std::move(o.stdinFd)),
      stdoutFd(std::move(o.stdoutFd)),
      stderrFd(std::move(o.stderrFd)),
      pid_(std::exchange(o.pid_, -1)),
      reaped_(o.reaped_),
      status_(o.status_),
      pidfd_(std::move(o.pidfd_)) {}

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        // The child held so far is killed and reaped before its pid is overwritten; otherwise
        // nothing would be left to collect it.
        killAndReap();
        stdinFd = std::move(o.stdinFd);
        stdoutFd = std::move(o.stdoutFd);
        stderrFd = std::move(o.stderrFd);
        pid_ = std::exchange(o.pid_, -1);
        reaped_ = o.reaped_;
        status_ = o.status_;
        pidfd_ = std::move(o.pidfd_);
    }
    return *this;
}

Process::~Process() { killAndReap(); }

void Process::killAndReap() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

bool Process::signal(int sig) const {
    // An unreaped child keeps its pid even after exiting. Once reaped, the number may belong to
    // another process, so nothing is sent.
    if (!running()) return false;
    return ::kill(pid_, sig) == 0;
}

std::optional<int> Process::tryWait() {
    if (pid_ <= 0) return std::nullopt;
    if (reaped_) return status_;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return st;
    }
    if (r < 0 && errno == ECHILD) {  // reaped elsewhere
        // The real status is lost in this case; status_ still holds its initial 0, which reads as
        // a normal exit.
        reaped_ = true;
        return status_;
    }
    return std::nullopt;
}

int Process::wait() {
    if (pid_ <= 0 || reaped_) return status_;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    // If waitpid fails, 0 is recorded and the child counts as reaped, so later calls return at
    // once.
    status_ = r == pid_ ? st : 0;
    return status_;
}

int Process::terminate(int graceMs) {
    if (!running()) return status_;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    // Polls every 10 ms, so a quick exit is noticed early. A graceMs of 0 skips the loop and goes
    // straight to SIGKILL.
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto st = tryWait()) return *st;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    return wait();
}

int exitCodeOf(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    // The shell's convention: SIGKILL is 9, so a killed child gives 137.
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace zembu
