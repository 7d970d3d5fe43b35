/*
 * Gets relays to a host's gateway through `ssh` child processes, and keeps finished ones for the
 * next request. acquire() takes an idle relay if one is still usable; otherwise it reads the
 * remote token, brings up the master connection, dials and has the daemon prove that it knows the
 * token. release() puts a relay back under an expiry timer. A detached watcher per child collects
 * its error output and reaps it, even after the SshConn is gone. mu_ guards the idle list and the
 * cached token, and is not held across a co_await.
 */
#include "hostaccess/ssh_transport.hpp"

#include <poll.h>
#include <signal.h>

#include "common/hook_token.hpp"
#include "common/host_port.hpp"
#include "common/process_run.hpp"
#include "exchange/blocking_call.hpp"
#include "exchange/child_exit.hpp"
#include "hostaccess/host_registry.hpp"
#include "hostaccess/ssh_prompt_env.hpp"
#include "hostaccess/ssh_target.hpp"

namespace zembu::bridge {

// What outlives the connection object: the child and its error output,
// until the watcher has reaped it.
struct SshProcessState {
    Process proc;
    std::string stderrText;
};

namespace {

// Checked before each append, so the text can run over by almost one read of 4096 bytes.
constexpr std::size_t stderrCap = 64 * 1024;

// Read by the login shell of the remote user; no backslash and no single
// quote inside the quotes, so bash, dash, zsh and fish read it alike.
constexpr const char* readTokenCommand =
    "sh -c 'cat -- \"${XDG_DATA_HOME:-$HOME/.local/share}/dev.zembu.desktop/hook-token\" 2>/dev/null'";

// The last line is taken because a login shell may print text of its own before the token.
// Anything but 64 lowercase hex digits counts as no token.
std::string lastTokenLine(std::string_view output) {
    std::string_view t = trimSpace(output);
    auto nl = t.rfind('\n');
    if (nl != std::string_view::npos) t = trimSpace(t.substr(nl + 1));
    if (t.size() != 64) return {};
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    return std::string(t);
}

// Collects the error output until `ssh` exits, reaps it and records the
// last line of what it said as the host's last error.
asio::awaitable<void> watchSsh(std::shared_ptr<SshProcessState> st, asio::posix::stream_descriptor err,
                               std::weak_ptr<SshConn> conn, std::shared_ptr<HostEntry> host) {
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await err.async_read_some(asio::buffer(buf), useTuple);
        if (ec) break;
        // Past the cap the bytes are still read and dropped, since `ssh` could block on a full
        // pipe if reading stopped.
        if (st->stderrText.size() < stderrCap) st->stderrText.append(buf, n);
    }
    err.close();
    co_await reapChild(st->proc);
    // Once marked, a later close() sends no signal to this pid, which the system may give to
    // another process after the reaping.
    if (auto c = conn.lock()) c->markExited();
    std::string line = sshFailureDetail(trimSpace(st->stderrText), "");
    if (!line.empty()) host->setLastError(line);
}

}  // namespace

SshConn::SshConn(asio::any_io_executor ex, Process proc)
    : in_(ex, proc.stdinFd.release()), out_(ex, proc.stdoutFd.release()), pid_(proc.pid()) {
    // The process moves into shared state only now, after the initializers took its pipes and pid.
    // The watcher holds the same state, so the child can be reaped after this object is destroyed.
    state_ = std::make_shared<SshProcessState>();
    state_->proc = std::move(proc);
}

SshConn::~SshConn() { close(); }

void SshConn::closeWrite() {
    boost::system::error_code ec;
    in_.close(ec);
}

void SshConn::close() {
    // The exchange lets one caller through, so an explicit close() followed by the destructor
    // kills once.
    if (closed_.exchange(true)) return;
    boost::system::error_code ec;
    in_.close(ec);
    out_.close(ec);
    if (!exited_) ::kill(pid_, SIGKILL);  // the watcher reaps it
}

void SshConn::cancel() {
    boost::system::error_code ec;
    in_.cancel(ec);
    out_.cancel(ec);
}

bool SshConn::reusable() {
    if (closed_ || exited_ || !in_.is_open() || !out_.is_open()) return false;
    // Leftover bytes belong to no request and would be read as the start of the next response.
    if (readBuffer.size() != 0) return false;
    pollfd p{out_.native_handle(), POLLIN, 0};
    // Readable while idle means end of stream or stray bytes: either way unusable.
    return ::poll(&p, 1, 0) == 0;
}

// alive_ is held here alone; timer handlers keep weak copies of it and can tell when the transport
// has been destroyed.
SshTransport::SshTransport(HostEntry& host) : host_(host), alive_(std::make_shared<bool>(true)) {}

SshTransport::~SshTransport() {
    std::lock_guard lock(mu_);
    // Covers idle relays only: one handed out by acquire() belongs to its holder and closes with
    // its last reference.
    for (auto& i : idle_) {
        i.timer->cancel();
        i.conn->close();
    }
}

std::size_t SshTransport::idleCount() {
    std::lock_guard lock(mu_);
    return idle_.size();
}

std::shared_ptr<SshConn> SshTransport::dialSsh(asio::any_io_executor ex, std::error_code& ec) {
    SpawnOptions o;
    o.program = "ssh";
    o.args = sshArgs(host_.name(), host_.controlDir(), {"-W", host_.daemonAddress()});
    o.env = withSshPromptEnv({}, host_.name());
    o.in = StdioMode::pipe;
    o.out = StdioMode::pipe;
    o.err = StdioMode::pipe;
    auto proc = spawnProcess(o, ec);
    if (!proc) return nullptr;
    // Taken out before the process moves into SshConn, because the watcher owns the error pipe
    // while the connection owns the other two.
    UniqueFd errFd = std::move(proc->stderrFd);
    auto conn = std::make_shared<SshConn>(ex, std::move(*proc));
    asio::co_spawn(ex,
                   watchSsh(conn->state_, asio::posix::stream_descriptor(ex, errFd.release()), conn,
                            host_.shared_from_this()),
                   asio::detached);
    return conn;
}

asio::awaitable<SshTransport::Acquired> SshTransport::acquire() {
    if (host_.closing()) {
        Acquired a;
        a.ec = asio::error::shut_down;
        a.error = "the bridge is shutting down";
        a.absence = Absence::ssh;
        co_return a;
    }
    {
        std::lock_guard lock(mu_);
        while (!idle_.empty()) {
            // The most recently released relay is tried first. Should its timer have fired
            // already, the handler finds no entry for it and does nothing.
            Idle i = std::move(idle_.back());
            idle_.pop_back();
            i.timer->cancel();
            if (i.conn->reusable()) co_return Acquired{std::move(i.conn), true, {}, {}};
            i.conn->close();
        }
    }
    // No token, no daemon of this user there: nothing to dial.
    if (TokenRead read = co_await remoteToken(false); read.token.empty()) {
        Acquired a;
        a.ec = asio::error::access_denied;
        a.error = !read.sshError.empty() ? read.sshError
                                         : "no zembu-hook of this user on " + host_.name() + " (no daemon token there)";
        a.absence = !read.sshError.empty() ? Absence::ssh : Absence::noToken;
        co_return a;
    }
    // A cached token skips the master check in remoteToken, so it is made here before dialling.
    if (std::string down = co_await host_.ensureMaster(); !down.empty()) {
        Acquired a;
        a.ec = asio::error::not_connected;
        a.error = sshFailureDetail(down, down);
        co_return a;
    }
    auto ex = co_await asio::this_coro::executor;
    std::error_code ec;
    auto conn = dialSsh(ex, ec);
    if (!conn) {
        Acquired a;
        a.ec = boost::system::error_code(ec.value(), boost::system::generic_category());
        a.error = sshStartError(ec);
        a.absence = Absence::ssh;
        co_return a;
    }
    if (Proof proof = co_await prove(*conn); !proof.refused.empty()) {
        conn->close();
        Acquired a;
        a.ec = asio::error::access_denied;
        a.error = proof.refused;
        a.absence = proof.absence;
        co_return a;
    }
    co_return Acquired{std::move(conn), false, {}, {}};
}

asio::awaitable<SshTransport::TokenRead> SshTransport::remoteToken(bool fresh) {
    {
        std::lock_guard lock(mu_);
        // An empty token_ means nothing is cached, so a host without a token is asked again on
        // each call.
        if (!fresh && !token_.empty()) co_return TokenRead{token_, {}};
    }
    if (std::string down = co_await host_.ensureMaster(); !down.empty())
        co_return TokenRead{{}, sshFailureDetail(down, down)};
    SpawnOptions o;
    o.program = "ssh";
    o.args = sshArgs(host_.name(), host_.controlDir(), {});
    o.args.push_back(readTokenCommand);
    o.env = withSshPromptEnv({}, host_.name());
    o.in = StdioMode::null;
    // Merged so that ssh's own error message is in run.output for the failure branch below.
    o.err = StdioMode::merge;
    ProcessRun run = co_await runBlocking([o]() mutable { return runProcess(std::move(o), proofTimeout); });
    TokenRead read;
    if (run.startError) {
        read.sshError = sshStartError(run.startError);
    } else if (run.timedOut || exitCodeOf(run.status) == 255) {
        // ssh's own failure (it exits 255): the login's reason, as a relay's would be shown.
        if (std::string line = sshFailureDetail(trimSpace(run.output), ""); !line.empty()) host_.setLastError(line);
        read.sshError = run.timedOut ? "context deadline exceeded" : runEndText(run);
    } else if (exitCodeOf(run.status) == 0) {
        // Other exit codes set neither field: a missing token file makes `cat` fail, which reads
        // as no token rather than as an ssh failure.
        read.token = lastTokenLine(run.output);
    }
    std::lock_guard lock(mu_);
    // Stored on failure too, so a stale token is dropped when a fresh read brings nothing.
    token_ = read.token;
    co_return read;
}

// The daemon must answer a random nonce with a value computed from the token and that nonce. The
// token itself is not sent in this request, so a stranger listening on the port does not learn it.
asio::awaitable<SshTransport::Proof> SshTransport::prove(SshConn& conn) {
    const std::string where = "127.0.0.1:" + std::string(splitHostPort(host_.daemonAddress())->port);
    // The first round may use the cached token, the second reads the file again.
    for (bool fresh : {false, true}) {
        const std::string token = (co_await remoteToken(fresh)).token;
        if (token.empty())
            co_return Proof{"no zembu-hook of this user on " + host_.name() + " (no daemon token there)", Absence::noToken};
        const std::string nonce = randomHex32();
        http::request<http::empty_body> req{http::verb::get, "/v1/version", 11};
        req.set(http::field::host, host_.daemonAddress());
        req.set(hookChallengeHeader, nonce);
        asio::steady_timer timer(co_await asio::this_coro::executor, proofTimeout);
        // On expiry the pending read or write ends with an error, which is reported below as no
        // answer. Each round has its own timer.
        timer.async_wait([&conn](boost::system::error_code e) {
            if (!e) conn.cancel();
        });
        auto [wec, wn] = co_await http::async_write(conn, req, useTuple);
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024);
        boost::system::error_code rec;
        if (!wec) std::tie(rec, std::ignore) = co_await http::async_read(conn, conn.readBuffer, parser, useTuple);
        timer.cancel();
        if (wec || rec) co_return Proof{"the daemon on " + where + " of " + host_.name() + " did not answer", Absence::noAnswer};
        auto proof = parser.get().find(hookProofHeader);
        if (proof != parser.get().end() && sameSecret(proof->value(), hookProof(token, nonce)) &&
            parser.keep_alive()) {
            conn.hookToken = token;
            co_return Proof{};
        }
        // A daemon may have replaced its token; one more try with the file read again.
        if (fresh || proof == parser.get().end()) break;
    }
    co_return Proof{"the daemon on " + where + " of " + host_.name() + " is not this user's", Absence::notOurs};
}

void SshTransport::release(std::shared_ptr<SshConn> conn) {
    // reusable() is asked before the relay is stored, and again in acquire(), since `ssh` may exit
    // while it sits idle.
    if (!conn || !conn->reusable() || host_.closing()) {
        if (conn) conn->close();
        return;
    }
    std::lock_guard lock(mu_);
    if (idle_.size() >= maxIdle) {
        conn->close();
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(conn->get_executor(), idleTimeout);
    // A weak reference, so that the pending timer does not keep the relay alive by itself.
    std::weak_ptr<SshConn> weak = conn;
    std::weak_ptr<bool> alive = alive_;
    timer->async_wait([this, weak, alive](boost::system::error_code ec) {
        // `alive` is tested before `this` is touched, as the handler may run after the transport
        // is gone.
        if (ec || alive.expired()) return;
        auto c = weak.lock();
        if (!c) return;
        std::lock_guard lock(mu_);
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->conn == c) {
                idle_.erase(it);
                c->close();
                return;
            }
        }
    });
    idle_.push_back(Idle{std::move(conn), std::move(timer)});
}

}  // namespace zembu::bridge
