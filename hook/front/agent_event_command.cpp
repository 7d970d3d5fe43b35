/*
 * Carries one agent event from the command line or standard input to the daemon by an HTTP POST
 * over loopback, and turns the outcome into an exit status. The port and arguments are settled
 * first; then the JSON is read, checked for an object with an id or event name, wrapped with the
 * parent's pid, the directory and the tmux place, and sent with the daemon's token. Failures go
 * through fail(), which writes to standard error. The waits on input, tmux and the daemon each
 * have their own bound, so time lost in one is not taken from the next.
 */
#include "front/agent_event_command.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "common/hook_token.hpp"
#include "common/process.hpp"
#include "common/process_run.hpp"
#include "common/unique_fd.hpp"
#include "front/serve_options.hpp"

namespace zembu::hook {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t inputLimit = 256 * 1024;
// An agent waits for its hook: reading, connecting and the answer each get
// at most this long.
constexpr auto inputBound = std::chrono::seconds(2);
constexpr auto daemonBound = std::chrono::seconds(2);
// When tmux takes longer than this, the event still goes out, without its session and window.
constexpr auto tmuxBound = std::chrono::milliseconds(500);

// The time left as poll() takes it. It stops at 0 because poll() reads a negative timeout as "wait
// for ever"; with 0 it only looks once and returns.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int fail(int status, const std::string& message) {
    std::cerr << "zembu-hook agent-event: " << message << "\n";
    return status;
}

// The first JSON value on standard input: parsing stops once it is whole,
// so an agent that keeps the pipe open is not waited for.
std::optional<json::value> readEvent(std::string& error) {
    json::stream_parser parser;
    // Set once, outside the loop, so input that trickles in cannot extend it: after 1.5 s of reads
    // the next poll waits 500 ms at most.
    const auto deadline = Clock::now() + inputBound;
    std::size_t total = 0;
    char buf[16384];
    for (;;) {
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        int r = ::poll(&pfd, 1, remainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            error = "no complete JSON event on standard input within 2 s";
            return std::nullopt;
        }
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        // Lets one byte past the limit through, which is how the check below tells "full" from
        // "over". With 262144 bytes taken, the next read adds 1 at most, the total becomes 262145
        // and the event is refused. As that check returns, the subtraction cannot wrap.
        std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), inputLimit + 1 - total);
        total += take;
        boost::system::error_code ec;
        // Whatever follows the first value is left unread.
        parser.write_some(buf, take, ec);
        if (ec) {
            error = "the input is not JSON (" + ec.message() + ")";
            return std::nullopt;
        }
        // Tested before the size, so a value that is whole ends the read at once.
        if (parser.done()) return parser.release();
        if (total > inputLimit) {
            error = "the event is over 256 KiB";
            return std::nullopt;
        }
    }
    boost::system::error_code ec;
    // Tells the parser that no more input comes. That completes a bare number, whose end nothing
    // else marks, and turns an object cut short into an error.
    parser.finish(ec);
    if (ec || !parser.done()) {
        error = total == 0 ? "no event on standard input" : "the input is not JSON (it ends too soon)";
        return std::nullopt;
    }
    return parser.release();
}

// Takes a whole decimal number from 1 to 65535. "8080x" fails because parsing stops before the
// end, and "70000" fits the unsigned but fails the range; parsing straight into a short would blur
// those two cases.
std::optional<unsigned short> portFrom(std::string_view s) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
    return static_cast<unsigned short>(v);
}

// True also when the socket has failed or hung up, as poll() reports those unasked; the call that
// follows then gets the actual error. False means the deadline passed or poll() itself failed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd pfd{fd, events, 0};
        int r = ::poll(&pfd, 1, remainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// One request, the whole exchange within `deadline`; the answer's status and
// body, or the error in `error`.
std::optional<std::pair<int, std::string>> post(unsigned short port, const std::string& request,
                                                 Clock::time_point deadline, std::string& error) {
    // Non-blocking, so that connect, send and read return at once and the waiting happens in
    // waitFor(), where the deadline holds.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string where = "the daemon on 127.0.0.1:" + std::to_string(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            error = "no daemon on 127.0.0.1:" + std::to_string(port) + " (" + std::strerror(errno) + ")";
            return std::nullopt;
        }
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (!waitFor(fd.get(), POLLOUT, deadline)) {
            error = where + " did not take the connection within 2 s";
            return std::nullopt;
        }
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
        // A socket turns writable when the connection fails as well as when it succeeds; SO_ERROR
        // tells the two apart, with 0 for connected.
        if (soErr != 0) {
            error = "no daemon on 127.0.0.1:" + std::to_string(port) + " (" + std::strerror(soErr) + ")";
            return std::nullopt;
        }
    }
    std::size_t off = 0;
    while (off < request.size()) {
        if (!waitFor(fd.get(), POLLOUT, deadline)) {
            error = where + " did not take the event within 2 s";
            return std::nullopt;
        }
        // May take only part of the request, so `off` marks where the next round resumes.
        // MSG_NOSIGNAL makes a closed connection an EPIPE error; otherwise SIGPIPE would end the
        // process before it could report anything.
        ssize_t n = ::send(fd.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) {
            error = where + ": " + std::strerror(errno);
            return std::nullopt;
        }
        off += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[8192];
    // Reads until the daemon closes the connection, which the request asks for with "Connection:
    // close"; the answer's own length header is not consulted.
    for (;;) {
        if (!waitFor(fd.get(), POLLIN, deadline)) {
            error = where + " did not answer within 2 s";
            return std::nullopt;
        }
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        // Bytes past the cap are read and dropped, so the loop still reaches the end. The size is
        // tested before the append, so the answer can grow to 65535 + 8192 = 73727 bytes.
        if (answer.size() < 64 * 1024) answer.append(buf, static_cast<std::size_t>(n));
    }
    // In "HTTP/1.1 200 OK" the version and the space fill indexes 0 to 8, so the status is at 9 to
    // 11. The length test keeps both pointers inside the string.
    int status = 0;
    if (!answer.starts_with("HTTP/1.") || answer.size() < 12 ||
        std::from_chars(answer.data() + 9, answer.data() + 12, status).ec != std::errc{}) {
        error = where + " gave no HTTP answer";
        return std::nullopt;
    }
    auto bodyAt = answer.find("\r\n\r\n");
    return std::pair{status, bodyAt == std::string::npos ? std::string() : answer.substr(bodyAt + 4)};
}

// Unset and empty look the same to callers, which test only for empty.
std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The session name and window index of `pane`, asked of its tmux server
// within a bound of its own; none when tmux does not tell.
std::optional<std::pair<std::string, std::string>> tmuxPlace(const std::string& socket, const std::string& pane) {
    if (socket.empty() || findExecutable("tmux").empty()) return std::nullopt;
    SpawnOptions so;
    so.program = "tmux";
    so.args = {"-S", socket, "display-message", "-p", "-t", pane, "#{session_name}\t#{window_index}"};
    so.err = StdioMode::null;
    ProcessRun run = runProcess(so, tmuxBound);
    if (run.timedOut || exitCodeOf(run.status) != 0) return std::nullopt;
    // Keeps the first line and splits it at the tab from the format above: "main", a tab and "2"
    // give {"main", "2"}. A reply without a tab counts as no answer.
    std::string line = run.output.substr(0, run.output.find('\n'));
    auto tab = line.find('\t');
    if (tab == std::string::npos) return std::nullopt;
    return std::pair{line.substr(0, tab), line.substr(tab + 1)};
}

}  // namespace

int runAgentEvent(const std::vector<std::string>& args) {
    std::optional<unsigned short> port;
    // Read before the arguments, so --port overrides it. An invalid value here still ends the
    // command, even when a good --port follows.
    if (auto env = envOr("ZEMBU_HOOK_PORT"); !env.empty()) {
        port = portFrom(env);
        if (!port) return fail(agentEventUsage, "invalid ZEMBU_HOOK_PORT \"" + env + "\"");
    }
    std::optional<std::string> argument;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        std::string_view value;
        if (a.starts_with("--port=")) {
            value = a.substr(7);
        } else if (a == "--port") {
            if (i + 1 >= args.size()) return fail(agentEventUsage, "--port needs a value");
            value = args[++i];
        } else if (!a.starts_with("--") && !argument) {
            // Skips the port parsing below. Only the first bare argument is taken as the event; a
            // second falls through to the usage error.
            argument = std::string(a);
            continue;
        } else {
            return fail(agentEventUsage, "unknown argument \"" + std::string(a) + "\"");
        }
        port = portFrom(value);
        if (!port) return fail(agentEventUsage, "invalid port \"" + std::string(value) + "\"");
    }

    std::string error;
    std::optional<json::value> event;
    if (argument) {
        if (argument->size() > inputLimit) return fail(agentEventMalformed, "the event is over 256 KiB");
        boost::system::error_code ec;
        json::stream_parser parser;
        // Stricter than readEvent(): the argument must be one JSON value and nothing more, so text
        // after it is an error here, while on standard input it is left unread.
        parser.write(*argument, ec);
        if (!ec) parser.finish(ec);
        if (ec) return fail(agentEventMalformed, "the argument is not JSON (" + ec.message() + ")");
        event = parser.release();
    } else {
        event = readEvent(error);
        if (!event) return fail(agentEventMalformed, error);
    }
    if (!event->is_object()) return fail(agentEventMalformed, "the event is not a JSON object");
    const json::object& o = event->as_object();
    // True when at least one of the keys holds a non-empty string; a number or an empty string
    // does not count.
    auto named = [&](std::initializer_list<std::string_view> keys) {
        for (auto k : keys)
            if (auto* v = o.if_contains(k); v && v->is_string() && !v->as_string().empty()) return true;
        return false;
    };
    if (!named({"session_id", "sessionId", "thread-id", "thread_id", "hook_event_name", "hookEventName", "event",
                "type"}))
        return fail(agentEventMalformed, "the event has neither a session id nor an event name");

    json::object delivery{{"event", *event}, {"agentPid", static_cast<std::int64_t>(::getppid())}};
    if (char cwd[4096]; ::getcwd(cwd, sizeof cwd)) delivery["cwd"] = cwd;
    if (auto pane = envOr("TMUX_PANE"); !pane.empty()) {
        delivery["pane"] = pane;
        // TMUX is "socket,server pid,session index".
        const std::string tmux = envOr("TMUX");
        // "/tmp/tmux-1000/default,4123,0" gives "/tmp/tmux-1000/default". With TMUX unset the
        // socket is empty, and tmuxPlace() returns without running tmux.
        const std::string socket = tmux.substr(0, tmux.find(','));
        delivery["tmuxSocket"] = socket;
        if (auto where = tmuxPlace(socket, pane)) {
            delivery["tmuxSession"] = where->first;
            delivery["tmuxWindow"] = where->second;
        }
    }
    const std::string body = json::serialize(delivery);

    const std::string token = readHookToken(hookTokenPath());
    if (token.empty()) return fail(agentEventNoDaemon, "no daemon token at " + hookTokenPath() + " (no daemon has run)");
    const unsigned short p = port.value_or(defaultPort);
    const std::string request = "POST /v1/agents/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) +
                                "\r\n" + std::string(hookTokenHeader) + ": " + token +
                                "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    // The deadline starts here, after the tmux query, and covers connecting, sending and the whole
    // answer together.
    auto answer = post(p, request, Clock::now() + daemonBound, error);
    if (!answer) return fail(agentEventNoDaemon, error);
    // Integer division keeps the class of the status: 204 gives 2 and passes, while 302 gives 3
    // and counts as refused.
    if (answer->first / 100 != 2) {
        // Starts as the raw body and is replaced only when that is a JSON object with a string
        // "error", so an answer of another shape is still shown.
        std::string message = answer->second;
        boost::system::error_code jec;
        const json::value parsed = json::parse(message, jec);
        if (auto* v = jec ? nullptr : parsed.if_object())
            if (auto* e = v->if_contains("error"); e && e->is_string()) message = std::string(e->as_string());
        return fail(agentEventRefused, "the daemon refused the event: " + std::to_string(answer->first) + " " + message);
    }
    return agentEventSent;
}

}  // namespace zembu::hook
