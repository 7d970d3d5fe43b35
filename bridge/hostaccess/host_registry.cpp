#include "hostaccess/host_registry.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "common/process_run.hpp"
#include "common/text.hpp"
#include "common/whole_file.hpp"
#include "gatewayapi/json_encode.hpp"
#include "exchange/blocking_call.hpp"
#include "hostaccess/ssh_prompt_env.hpp"
#include "hostaccess/ssh_prompts.hpp"
#include "hostaccess/ssh_target.hpp"
#include "hostaccess/ssh_transport.hpp"

namespace zembu::bridge {

namespace {

// OpenSSH binds a control socket at the path plus 17 more bytes before
// renaming it, and a Unix socket path holds at most 107 bytes; "/" and the
// 40-byte %C hash take the rest. A longer directory fails every shared connection.
constexpr std::size_t maxSharedControlDir = 49;
constexpr std::size_t maxCreatedControlDir = 58;

bool usableControlDir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void makeDirs(const std::string& dir) {
    std::error_code ec;
    std::filesystem::path p(dir);
    std::filesystem::path cur;
    for (auto& part : p) {
        cur /= part;
        if (cur == cur.root_path()) continue;
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

using Clock = std::chrono::steady_clock;

// What is left of `deadline`, at least a millisecond so that a run that
// starts late still reports a timeout rather than nothing.
std::chrono::milliseconds timeLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

// Listen on the local loopback port, connect to the same port of the host's
// loopback interface.
std::string forwardSpec(int port) {
    const std::string p = std::to_string(port);
    return "127.0.0.1:" + p + ":127.0.0.1:" + p;
}

}  // namespace

namespace {

// The shared masters' sockets in `dir`: a target that never connected has
// none, and asking ssh about it costs a process.
std::vector<std::string> controlSockets(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::error_code typeEc;
        if (it->is_socket(typeEc)) found.push_back(it->path().string());
    }
    return found;
}

// Evicted masters waiting to be stopped; older ones beyond this are left to
// ControlPersist (and to close()).
constexpr std::size_t maxPendingStops = 64;

}  // namespace

bool localPortFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // As any listener would: a connection of an earlier tunnel lingering in
    // TIME_WAIT does not make the port busy.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

std::string chooseControlDir(const std::string& option, std::string_view folder) {
    std::vector<std::string> candidates;
    if (!option.empty()) {
        candidates.push_back(option);
    } else {
        if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt)
            candidates.push_back(std::string(rt) + "/" + std::string(folder));
        candidates.push_back("/tmp/" + std::string(folder) + "-" + std::to_string(::getuid()));
    }
    for (auto& c : candidates) {
        if (c.size() > maxCreatedControlDir) continue;
        makeDirs(c);
        if (c.size() <= maxSharedControlDir && usableControlDir(c)) return c;
    }
    return {};
}

HostEntry::HostEntry(std::string name, std::string controlDir, std::string daemonAddress)
    : name_(std::move(name)), controlDir_(std::move(controlDir)), daemonAddress_(std::move(daemonAddress)) {
    transport_ = std::make_unique<SshTransport>(*this);
}

HostEntry::~HostEntry() = default;

struct HostEntry::MasterStart {
    asio::steady_timer done;
    std::string error;
    explicit MasterStart(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
};

namespace {
// The login may wait for the user at its prompts.
constexpr std::chrono::seconds masterLoginLimit{SshPromptBroker::answerLimit + std::chrono::seconds(30)};
// How long a failed login stands for the requests that follow it.
constexpr std::chrono::seconds masterFailureHold{3};
// A connection seen running this recently is not asked again: a burst of
// terminals costs one check. One that died meanwhile is made again by the
// next ssh, which may become the master itself (ControlMaster=auto).
constexpr std::chrono::seconds masterSeenHold{2};
}  // namespace

bool HostEntry::masterRunning() const {
    if (controlDir_.empty()) return false;
    SpawnOptions o;
    o.program = "ssh";
    o.args = sshArgs(name_, controlDir_, {"-O", "check"});
    o.in = StdioMode::null;
    o.err = StdioMode::merge;
    ProcessRun run = runProcess(std::move(o), std::chrono::seconds(5));
    return !run.startError && !run.timedOut && exitCodeOf(run.status) == 0;
}

asio::awaitable<std::string> HostEntry::ensureMaster() {
    if (controlDir_.empty()) co_return std::string{};
    if (closing()) co_return std::string("the bridge is shutting down");
    if (auto running = masterStart_) {
        // Someone is logging in already: its outcome is ours.
        co_await running->done.async_wait(useTuple);
        co_return running->error;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!masterFailure_.empty() && now - masterFailedAt_ < masterFailureHold) co_return masterFailure_;
    if (now - masterSeenAt_ < masterSeenHold) co_return std::string{};
    auto start = std::make_shared<MasterStart>(co_await asio::this_coro::executor);
    masterStart_ = start;
    auto self = shared_from_this();
    start->error = co_await runBlocking([self] {
        if (self->masterRunning()) return std::string{};
        SpawnOptions o;
        o.program = "ssh";
        o.args = sshMasterArgs(self->name_, self->controlDir_);
        o.env = withSshPromptEnv({}, self->name_);
        o.in = StdioMode::null;
        o.err = StdioMode::merge;
        ProcessRun run = runProcess(std::move(o), masterLoginLimit);
        if (run.startError) return sshStartError(run.startError);
        if (!run.timedOut && exitCodeOf(run.status) == 0) {
            self->clearLastError();
            return std::string{};
        }
        std::string said(trimSpace(run.output));
        if (said.size() > 4096) said.erase(0, said.size() - 4096);
        std::string why = sshFailureDetail(said, run.timedOut ? "the login timed out" : runEndText(run));
        self->setLastError(why);
        // Cancelled at a prompt: that, not what ssh said after.
        if (std::string last = self->lastError(); last != why) return last;
        // All of it: a changed host key's warning is more than its last line.
        return said.empty() ? why : said;
    });
    masterStart_.reset();
    masterFailure_ = start->error;
    masterFailedAt_ = std::chrono::steady_clock::now();
    if (start->error.empty()) masterSeenAt_ = masterFailedAt_;
    start->done.cancel();
    co_return start->error;
}

std::string HostEntry::lastError() const {
    std::lock_guard lock(mu_);
    return lastError_;
}

namespace {
// Long enough for the ssh whose prompt it was to give up and say why.
constexpr std::chrono::seconds refusedPromptHold{30};
}  // namespace

void HostEntry::setLastError(std::string e) {
    std::lock_guard lock(mu_);
    if (refusedAt_ != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() - refusedAt_ < refusedPromptHold)
        return;
    lastError_ = std::move(e);
}

void HostEntry::clearLastError() {
    std::lock_guard lock(mu_);
    lastError_.clear();
    refusedAt_ = {};
}

void HostEntry::noteRefusedPrompt() {
    std::lock_guard lock(mu_);
    lastError_ = "the login to " + name_ + " was cancelled at its prompt";
    refusedAt_ = std::chrono::steady_clock::now();
}

std::string HostEntry::forwardPorts(const std::vector<std::int64_t>& ports, Clock::time_point deadline) {
    if (controlDir_.empty()) return "port forwarding needs ssh ControlMaster, unavailable on this platform";
    std::lock_guard lock(forwardMu_);
    // The master is checked (and a new one started when it has gone, taking
    // every forward with it) first when it carries none of ours (it may well
    // not be there), else only when nothing new is asked for or a forward
    // fails: a forward through a live master then needs one ssh run, not two.
    bool checked = false;
    auto checkMaster = [&](bool& restarted) -> std::string {
        checked = true;
        restarted = false;
        if (runSsh(name_, controlDir_, {"-O", "check"}, timeLeft(deadline)).error.empty()) return "";
        forwarded_.clear();
        restarted = true;
        SshRun started = runSsh(name_, controlDir_, {"-f", "-N"}, timeLeft(deadline));
        if (!started.error.empty())
            return "ssh bridge to " + name_ + " failed: " + sshFailureDetail(started.output, started.error);
        return "";
    };
    bool restarted = false;
    const bool anyNew = std::any_of(ports.begin(), ports.end(),
                                    [&](std::int64_t p) { return !forwarded_.count(static_cast<int>(p)); });
    if (!anyNew || forwarded_.empty()) {
        if (std::string err = checkMaster(restarted); !err.empty()) return err;
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const int port = static_cast<int>(ports[i]);
        if (forwarded_.count(port)) continue;
        const std::string spec = forwardSpec(port);
        if (!localPortFree(port)) {
            // Perhaps the master still holds a forward we forgot.
            runSsh(name_, controlDir_, {"-O", "cancel", "-L", spec}, timeLeft(deadline));
            if (!localPortFree(port)) {
                const std::string p = std::to_string(port);
                return "can't tunnel the remote :" + p + " here — local port " + p +
                       " is already in use; stop whatever is listening on it and retry";
            }
        }
        SshRun added = runSsh(name_, controlDir_, {"-O", "forward", "-L", spec}, timeLeft(deadline));
        if (!added.error.empty() && !checked) {
            if (std::string err = checkMaster(restarted); !err.empty()) return err;
            if (restarted) {
                // The ports skipped so far went with the old master.
                i = static_cast<std::size_t>(-1);
                continue;
            }
        }
        if (!added.error.empty())
            return "forwarding port " + std::to_string(port) + " to " + name_ +
                   " failed: " + sshFailureDetail(added.output, added.error);
        forwarded_.insert(port);
    }
    return "";
}

std::string HostEntry::cancelForward(int port, Clock::time_point deadline) {
    std::lock_guard lock(forwardMu_);
    runSsh(name_, controlDir_, {"-O", "cancel", "-L", forwardSpec(port)}, timeLeft(deadline));
    forwarded_.erase(port);
    if (localPortFree(port)) return "";
    return "port " + std::to_string(port) +
           " is still in use after cancelling the tunnel — something else is listening on it";
}

std::vector<int> HostEntry::liveForwards() {
    std::lock_guard lock(forwardMu_);
    std::vector<int> live;
    for (auto it = forwarded_.begin(); it != forwarded_.end();) {
        if (localPortFree(*it)) {
            it = forwarded_.erase(it);
        } else {
            live.push_back(*it);
            ++it;
        }
    }
    return live;
}

std::vector<int> HostEntry::forwardedPorts() {
    std::lock_guard lock(forwardMu_);
    return {forwarded_.begin(), forwarded_.end()};
}

bool HostEntry::withoutForwards() {
    std::unique_lock lock(forwardMu_, std::try_to_lock);
    return lock.owns_lock() && forwarded_.empty();
}

void HostEntry::adoptForward(int port) {
    std::lock_guard lock(forwardMu_);
    forwarded_.insert(port);
}

HostRegistry::HostRegistry(std::string controlDirOption) : controlDir_(chooseControlDir(controlDirOption)) {
    loadForwardState();
}

HostRegistry::HostRegistry(Exact, std::string controlDir, RegistryLimits limits)
    : controlDir_(std::move(controlDir)), limits_(limits) {
    loadForwardState();
}

HostRegistry::~HostRegistry() {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    closerWake_.notify_all();
    if (closer_.joinable()) closer_.join();
}

std::size_t HostRegistry::size() {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::string HostRegistry::forwardStatePath() const { return controlDir_.empty() ? "" : controlDir_ + "/forwards.json"; }

std::vector<std::shared_ptr<HostEntry>> HostRegistry::entryList() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<HostEntry>> all;
    for (auto& [_, slot] : entries_) all.push_back(slot.entry);
    return all;
}

bool HostRegistry::anyForwards() {
    for (auto& entry : entryList())
        if (!entry->withoutForwards()) return true;
    return false;
}

std::vector<std::pair<std::string, int>> HostRegistry::activeForwards() {
    std::vector<std::pair<std::string, int>> out;
    for (auto& entry : entryList())
        for (int port : entry->liveForwards()) out.emplace_back(entry->name(), port);
    std::sort(out.begin(), out.end());
    return out;
}

void HostRegistry::persistForwardState() {
    const std::string path = forwardStatePath();
    if (path.empty()) return;
    std::map<std::string, std::vector<int>> byHost;
    for (auto& entry : entryList()) {
        auto ports = entry->forwardedPorts();
        if (!ports.empty()) byHost[entry->name()] = std::move(ports);
    }
    boost::json::object state;
    for (auto& [host, ports] : byHost) {
        boost::json::array list;
        for (int p : ports) list.push_back(p);
        state[host] = std::move(list);
    }
    // The forwards die with this boot's ssh masters, and a file that names
    // dead ones is dropped at the next start: a crash of the bridge is all
    // it must survive, so adding a forward waits for no disk flush. A
    // failure leaves the old file.
    writeFileAtomically(path, gatewayapi::encodeJson(state), 0600, Survives::processCrash);
}

void HostRegistry::loadForwardState() {
    const std::string path = forwardStatePath();
    if (path.empty()) return;
    FileBytes text = readWholeFile(path);
    if (text.error != 0) return;
    boost::system::error_code ec;
    boost::json::value state = boost::json::parse(text.bytes, ec);
    if (ec || !state.is_object()) return;
    for (auto& [host, ports] : state.get_object()) {
        auto e = entry(std::string_view(host.data(), host.size()));
        if (!e || !ports.is_array()) continue;
        for (auto& p : ports.get_array()) {
            if (!p.is_int64()) continue;
            const std::int64_t port = p.get_int64();
            // A port nobody listens on any more went with its master.
            if (port >= 1 && port <= 65535 && !localPortFree(static_cast<int>(port))) e->adoptForward(static_cast<int>(port));
        }
    }
}

std::shared_ptr<HostEntry> HostRegistry::entry(std::string_view target) {
    if (!validSshTarget(target)) return nullptr;
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    const auto sweepEvery = std::min<std::chrono::milliseconds>(limits_.idleAfter, std::chrono::minutes(1));
    auto it = entries_.find(std::string(target));
    if (it != entries_.end()) {
        it->second.lastUsed = now;
        auto found = it->second.entry;
        if (now - lastSweep_ >= sweepEvery) evictIdle(now);
        return found;
    }
    auto entry = std::make_shared<HostEntry>(std::string(target), controlDir_, *daemonAddressFor(target));
    if (closing_) entry->beginClosing();
    // Its master, if one is still to be stopped, is wanted again.
    std::erase(toExit_, std::string(target));
    entries_.emplace(std::string(target), Slot{entry, now});
    evictIdle(now);
    return entry;
}

std::shared_ptr<HostEntry> HostRegistry::existing(std::string_view target) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(target));
    return it == entries_.end() ? nullptr : it->second.entry;
}

void HostRegistry::evictIdle(Clock::time_point now) {
    lastSweep_ = now;
    // The registry's own reference is the only one when no request, stream
    // or relay process holds the entry.
    auto idle = [](const Slot& s) { return s.entry.use_count() == 1 && s.entry->withoutForwards(); };
    std::vector<std::string> dropped;
    std::vector<std::pair<Clock::time_point, std::string>> spare;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!idle(it->second)) {
            ++it;
        } else if (now - it->second.lastUsed >= limits_.idleAfter) {
            dropped.push_back(it->first);
            it = entries_.erase(it);
        } else {
            spare.emplace_back(it->second.lastUsed, it->first);
            ++it;
        }
    }
    if (entries_.size() > limits_.maxEntries) {
        std::sort(spare.begin(), spare.end());
        for (auto& [_, name] : spare) {
            if (entries_.size() <= limits_.maxEntries) break;
            entries_.erase(name);
            dropped.push_back(std::move(name));
        }
    }
    if (dropped.empty() || controlDir_.empty() || closing_) return;
    toExit_.insert(toExit_.end(), dropped.begin(), dropped.end());
    if (toExit_.size() > maxPendingStops)
        toExit_.erase(toExit_.begin(), toExit_.end() - static_cast<std::ptrdiff_t>(maxPendingStops));
    if (!closer_.joinable()) closer_ = std::thread([this] { runCloser(); });
    closerWake_.notify_one();
}

void HostRegistry::runCloser() {
    std::unique_lock lock(mu_);
    for (;;) {
        closerWake_.wait(lock, [&] { return closing_ || !toExit_.empty(); });
        if (closing_) return;
        std::string target = std::move(toExit_.back());
        toExit_.pop_back();
        lock.unlock();
        // "stop", not "exit": another spelling of the same host may share the
        // master, and its streams must end on their own.
        if (!controlSockets(controlDir_).empty())
            runSsh(target, controlDir_, {"-O", "stop"}, std::chrono::seconds(3));
        lock.lock();
    }
}

void HostRegistry::close(std::chrono::milliseconds deadline) {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
        for (auto& [_, slot] : entries_) slot.entry->beginClosing();
        toExit_.clear();
    }
    closerWake_.notify_all();
    if (!controlDir_.empty()) {
        // Each master by its socket, all at once: asking by target costs a
        // process per name ever used, and one at a time a few hundred
        // outlast the desktop's wait for the bridge.
        const std::vector<std::string> sockets = controlSockets(controlDir_);
        std::vector<std::thread> runs;
        runs.reserve(sockets.size());
        for (const auto& socket : sockets) {
            runs.emplace_back([&socket, deadline] {
                SpawnOptions o;
                o.program = "ssh";
                o.args = {"-o", "BatchMode=yes", "-o", "ControlPath=" + socket, "-O", "exit", "--", "zembu-master"};
                o.in = StdioMode::null;
                o.err = StdioMode::merge;
                runProcess(std::move(o), deadline);
            });
        }
        for (auto& t : runs) t.join();
    }
    // The masters took their forwards with them.
    if (const std::string path = forwardStatePath(); !path.empty()) ::unlink(path.c_str());
}

std::string sshStartError(const std::error_code& ec) {
    if (ec == std::errc::no_such_file_or_directory) return "exec: \"ssh\": executable file not found in $PATH";
    return "fork/exec ssh: " + ec.message();
}

SshRun runSsh(const std::string& target, const std::string& controlDir, const std::vector<std::string>& extra,
              std::chrono::milliseconds deadline) {
    SpawnOptions o;
    o.program = "ssh";
    o.args = sshArgs(target, controlDir, extra);
    o.env = withSshPromptEnv({}, target);
    o.in = StdioMode::null;
    o.err = StdioMode::merge;
    ProcessRun run = runProcess(std::move(o), deadline);
    if (run.startError) return {"", sshStartError(run.startError)};
    return {std::string(trimSpace(run.output)), runEndText(run)};
}

}  // namespace zembu::bridge
