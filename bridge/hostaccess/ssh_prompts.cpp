/*
 * Passes ssh's questions from askpass helpers to the subscribed pages and carries the answers
 * back. A helper connects to a Unix socket and sends one JSON line; serveHelper checks it,
 * registers a Waiting, broadcasts the prompt and sleeps until an answer, a cancel, the time limit
 * or the helper's end. The answer and refuse calls only record the outcome and wake that
 * coroutine, which removes the entry and replies. The broker's members have no lock, so its calls
 * belong on the executor given to start.
 */
#include "hostaccess/ssh_prompts.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>

#include "common/hook_token.hpp"
#include "common/whole_file.hpp"
#include "exchange/log.hpp"
#include "hostaccess/host_registry.hpp"
#include "hostaccess/ssh_prompt_env.hpp"

namespace zembu::bridge {

namespace {

using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using unix_socket = asio::local::stream_protocol::socket;

// ssh's prompts are a line or a few; a host key question with its
// fingerprint is under 400 bytes.
constexpr std::size_t requestLimit = 16 * 1024;
constexpr std::chrono::seconds requestDeadline{10};

// The helper's process, when it is this user's.
std::optional<pid_t> peerOfThisUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the helper cannot misstate its user or pid.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return std::nullopt;
    return cred.pid;
}

// ssh asks again after a refused answer (three times for a password): a
// cancel ends the ssh that asked, the helper's parent, if it is still ssh.
void endAskingSsh(pid_t helper) {
    std::string stat = readWholeFile("/proc/" + std::to_string(helper) + "/stat").bytes;
    // The name in parentheses may itself hold spaces or ')', so the fields are counted from the
    // last one: "4321 (a) b) S 4300" gives state S and parent 4300.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // Zero means the parent could not be read, and kill with 0 would signal this process's own
    // group. One means the helper's parent has gone and init took it over.
    if (parent <= 1) return;
    std::string comm = readWholeFile("/proc/" + std::to_string(parent) + "/comm").bytes;
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    struct stat owner {};
    if (comm != "ssh" || ::stat(("/proc/" + std::to_string(parent)).c_str(), &owner) != 0 || owner.st_uid != ::getuid())
        return;
    ::kill(parent, SIGTERM);
}

// Best effort: a secret does not linger in freed memory.
void wipe(std::string& s) {
    // Writes through a volatile pointer, which the optimiser may not drop as stores nobody reads.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace

// ssh's question about an unknown host key contains "continue connecting"; other texts, such as a
// password or passphrase prompt, count as a secret.
std::string sshPromptKind(std::string_view text) {
    return text.find("continue connecting") != std::string_view::npos ? "hostkey" : "secret";
}

// One prompt's state, shared by waiting_ and the serveHelper coroutine. The done timer serves as
// both time limit and wake-up, so finished tells a cancelled timer from an expired one; value
// counts only when answered is set.
struct SshPromptBroker::Waiting {
    SshPrompt prompt;
    asio::steady_timer done;
    bool finished = false;
    bool answered = false;
    std::string value;
    std::string reason;
    explicit Waiting(asio::any_io_executor ex) : done(ex) {}
};

SshPromptBroker::~SshPromptBroker() { stop(); }

// Creates a private folder with the socket in it and starts accepting. On failure after the folder
// exists, stop removes it again.
std::error_code SshPromptBroker::start(asio::any_io_executor ex, const std::string& base, const std::string& helper) {
    std::string pattern = (base.empty() ? std::string("/tmp") : base) + "/zembu-askpass.XXXXXX";
    // mkdtemp writes the chosen name over the X's in pattern.
    if (!::mkdtemp(pattern.data())) return {errno, std::generic_category()};
    folder_ = pattern;
    ::chmod(folder_.c_str(), 0700);
    socketPath_ = folder_ + "/prompts";
    error_code ec;
    acceptor_ = std::make_unique<asio::local::stream_protocol::acceptor>(ex);
    acceptor_->open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor_->bind(asio::local::stream_protocol::endpoint(socketPath_), ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    // Children (ssh, tmux) must not inherit it.
    if (!ec) ::fcntl(acceptor_->native_handle(), F_SETFD, FD_CLOEXEC);
    if (ec) {
        stop();
        return {ec.value(), std::generic_category()};
    }
    ::chmod(socketPath_.c_str(), 0600);
    secret_ = randomHex32();
    // Published only once the socket is listening, so an ssh started from now on has somewhere to
    // send its prompts.
    setSshPromptSetup({helper, socketPath_, secret_});
    asio::co_spawn(ex, acceptHelpers(), asio::detached);
    return {};
}

// May run more than once: the acceptor and the folder name are cleared, so a second call skips
// both.
void SshPromptBroker::stop() {
    if (acceptor_) {
        error_code ignored;
        acceptor_->close(ignored);
        acceptor_.reset();
        setSshPromptSetup({});
    }
    for (auto& [id, w] : waiting_) {
        // Set before the cancel, so that serveHelper does not take the woken timer for a time-out.
        w->finished = true;
        w->done.cancel();
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}

// Replays the prompts still waiting, so a page that connects late or reconnects can answer them.
// Removing the last listener does not end them.
std::uint64_t SshPromptBroker::subscribe(Listener listener) {
    const std::uint64_t token = nextListener_++;
    for (const auto& [id, w] : waiting_) {
        listener(boost::json::object{{"type", "prompt"},
                                     {"id", std::to_string(id)},
                                     {"host", w->prompt.host},
                                     {"kind", w->prompt.kind},
                                     {"text", w->prompt.text}});
    }
    listeners_.emplace(token, std::move(listener));
    return token;
}

void SshPromptBroker::unsubscribe(std::uint64_t token) { listeners_.erase(token); }

void SshPromptBroker::answer(std::uint64_t id, std::string value) { finish(id, true, std::move(value), "answered"); }

void SshPromptBroker::refuse(std::uint64_t id) { finish(id, false, {}, "cancelled"); }

bool SshPromptBroker::asking(std::string_view host) const {
    for (const auto& [id, w] : waiting_)
        if (w->prompt.host == host) return true;
    return false;
}

void SshPromptBroker::broadcast(const boost::json::value& message) {
    // A listener may unsubscribe while it is called.
    std::vector<Listener> all;
    for (const auto& [t, l] : listeners_) all.push_back(l);
    for (const auto& l : all) l(message);
}

// The first outcome wins. If two pages answer the same prompt, the second value is wiped and
// dropped, as is one for an id already gone. The entry stays in waiting_ until serveHelper wakes
// and erases it.
void SshPromptBroker::finish(std::uint64_t id, bool answered, std::string value, std::string_view reason) {
    auto it = waiting_.find(id);
    if (it == waiting_.end() || it->second->finished) {
        wipe(value);
        return;
    }
    auto& w = *it->second;
    w.finished = true;
    w.answered = answered;
    w.value = std::move(value);
    w.reason = reason;
    w.done.cancel();
}

asio::awaitable<void> SshPromptBroker::acceptHelpers() {
    for (;;) {
        if (!acceptor_) co_return;
        auto [ec, socket] = co_await acceptor_->async_accept(useTuple);
        // stop may have reset the acceptor during the wait, so it is tested again before the next
        // round uses it.
        if (ec == asio::error::operation_aborted || !acceptor_) co_return;
        if (ec) continue;
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        // Each helper gets its own coroutine, so one that waits for its answer does not hold up
        // the others.
        asio::co_spawn(socket.get_executor(), serveHelper(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> SshPromptBroker::serveHelper(unix_socket socket) {
    const auto helper = peerOfThisUser(socket.native_handle());
    if (!helper) co_return;
    auto ex = co_await asio::this_coro::executor;
    std::string line;
    {
        asio::steady_timer deadline(ex, requestDeadline);
        // Runs with an error when the timer was cancelled because the read ended; only a real
        // expiry cancels the socket, which ends the read and drops the helper.
        deadline.async_wait([&socket](error_code e) {
            if (!e) socket.cancel();
        });
        auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(line, requestLimit), '\n', useTuple);
        deadline.cancel();
        if (ec) co_return;
        // n counts the newline: for "{}\n" it is 3 and two characters stay. Bytes read beyond the
        // line go too.
        line.resize(n - 1);
    }
    error_code pec;
    boost::json::value request = boost::json::parse(line, pec);
    const boost::json::object* o = pec ? nullptr : request.if_object();
    auto field = [o](std::string_view k) -> std::string {
        if (!o) return {};
        const auto* v = o->if_contains(k);
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    // A malformed request or a wrong secret gets no reply; the connection just closes.
    if (!o || secret_.empty() || !sameSecret(field("secret"), secret_)) co_return;

    auto w = std::make_shared<Waiting>(ex);
    w->prompt = {nextPrompt_++, field("host"), field("prompt"), {}};
    w->prompt.kind = sshPromptKind(w->prompt.text);
    const std::uint64_t id = w->prompt.id;
    const std::string host = w->prompt.host;
    // With no page to ask, the helper is refused at once, and its ssh is not signalled.
    if (listeners_.empty()) {
        w->finished = true;
        w->reason = "no page";
    } else {
        waiting_.emplace(id, w);
        log::info("ssh prompt: asking the page", {{"host", host}, {"kind", w->prompt.kind}});
        broadcast(boost::json::object{{"type", "prompt"},
                                      {"id", std::to_string(id)},
                                      {"host", host},
                                      {"kind", w->prompt.kind},
                                      {"text", w->prompt.text}});
        w->done.expires_after(answerLimit);
        // The helper sends nothing more: a read ends only when it is gone
        // (its ssh gave up or was killed), and the prompt goes with it.
        char byte = 0;
        // Errors come back as values here, so an end of file on the read ends the race just as a
        // byte would. Index 0 is the timer, expired or cancelled, and index 1 the read.
        auto ended = co_await (w->done.async_wait(useTuple) || socket.async_read_some(asio::buffer(&byte, 1), useTuple));
        // Erased before "gone" goes out, so a later answer finds no entry; w keeps the state alive
        // for the reply.
        waiting_.erase(id);
        if (!w->finished) {
            w->finished = true;
            w->reason = ended.index() == 0 ? "timed out" : "ended";
        }
        broadcast(boost::json::object{{"type", "gone"}, {"id", std::to_string(id)}, {"reason", w->reason}});
    }
    // Only a cancel or a time-out ends the ssh. With "ended" the helper has already gone, and with
    // "no page" ssh gets the refusal and decides for itself.
    if (!w->answered && (w->reason == "cancelled" || w->reason == "timed out")) {
        log::info("ssh prompt: refused", {{"host", host}, {"why", w->reason}});
        if (onRefused) onRefused(host);
        // Before the answer: told no, ssh would ask again at once.
        endAskingSsh(*helper);
    }
    std::string reply = w->answered ? boost::json::serialize(boost::json::object{{"answer", w->value}})
                                    : std::string(R"({"refused":true})");
    wipe(w->value);
    reply += '\n';
    co_await asio::async_write(socket, asio::buffer(reply), useTuple);
    wipe(reply);
}

// Uses the running program as the helper, and /tmp when XDG_RUNTIME_DIR is unset or empty. The
// callback keeps a reference to hosts, which must outlive its use by the broker.
std::error_code startSshPrompts(SshPromptBroker& broker, asio::any_io_executor ex, HostRegistry& hosts) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ec;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (auto e = broker.start(ex, runtime && *runtime ? runtime : "/tmp", self.string())) return e;
    broker.onRefused = [&hosts](const std::string& host) {
        // A host without an entry is passed over.
        if (auto entry = hosts.entry(host)) entry->noteRefusedPrompt();
    };
    return {};
}

}  // namespace zembu::bridge
