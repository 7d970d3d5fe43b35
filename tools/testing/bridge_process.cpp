/*
 * Starts helper programs as child processes, talks to them over loopback sockets, and looks into
 * processes through /proc. Both process classes take one path: spawn with piped output, wait for a
 * JSON line on stdout, and take the port from its "address" value. That port serves one-shot
 * exchanges, which read to the end of the stream and then parse, or a kept-open connection, which
 * gathers bytes in pending_ and cuts one answer at a time off its front. Bytes past an answer stay
 * there, so each read builds on what earlier ones left.
 */
#include "tools/testing/bridge_process.hpp"

#include "tools/testing/ports.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zembu::testing {

// An empty variable counts as unset. The /proc link names the running executable, so the fallback
// does not depend on the current directory.
std::string binDir() {
    if (const char* d = std::getenv("ZEMBU_BIN_DIR"); d && *d) return d;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

namespace {

// Reads one line from fd within the deadline.
std::string readLine(int fd, int timeoutMs) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        // The deadline can pass between the loop test and this call, and a negative timeout would
        // make poll wait forever, hence the floor of 1 ms. A timeout or an interrupted wait goes
        // back to the deadline check.
        if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
        char c;
        // One byte at a time, so whatever follows the newline stays in the pipe. End of stream
        // leaves the loop and throws with the partial line.
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    throw std::runtime_error("no address line from the bridge (got: " + line + ")");
}

}  // namespace

BridgeProcess::BridgeProcess(Options o) : token_(o.token) {
    SpawnOptions so;
    so.program = binDir() + "/zembu-desktop-bridge";
    // Port 0 lets the kernel pick a free port, so the real number is known only from the address
    // line read below.
    so.args = {"--listen", "127.0.0.1:0", "--token", o.token};
    so.args.insert(so.args.end(), o.extraArgs.begin(), o.extraArgs.end());
    // A non-empty list is passed as it stands, without this process's own variables merged in,
    // unlike in FakeDaemon.
    if (!o.env.empty()) so.env = o.env;
    so.out = StdioMode::pipe;
    so.err = StdioMode::pipe;
    std::error_code ec;
    auto p = spawnProcess(so, ec);
    if (!p) throw std::runtime_error("cannot start the bridge: " + ec.message());
    // Hand the process over before waiting for its output: if readLine or the parsing throws,
    // child_ is already built and gets destroyed. After the move, *p must not be used, so the
    // descriptor is fetched through child_.
    child_ = std::make_unique<WatchedChild>("zembu-desktop-bridge", std::move(*p));
    auto line = readLine(child_->process().stdoutFd.get(), 10000);
    auto v = boost::json::parse(line);
    address_ = std::string(v.at("address").as_string());
    port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
}

BridgeProcess::~BridgeProcess() = default;

FakeDaemon::FakeDaemon(const std::vector<std::string>& env, const std::string& listen) {
    SpawnOptions so;
    so.program = binDir() + "/fake-hookd";
    so.args = {"--listen", listen};
    std::vector<std::string> full;
    for (char** e = environ; *e; ++e) full.emplace_back(*e);
    full.insert(full.end(), env.begin(), env.end());
    so.env = full;
    so.out = StdioMode::pipe;
    so.err = StdioMode::pipe;
    std::error_code ec;
    auto p = spawnProcess(so, ec);
    if (!p) throw std::runtime_error("cannot start fake-hookd: " + ec.message());
    child_ = std::make_unique<WatchedChild>("fake-hookd", std::move(*p));
    // `listen` may ask for port 0, so the port comes from the printed address and not from the
    // argument.
    auto line = readLine(child_->process().stdoutFd.get(), 10000);
    auto v = boost::json::parse(line);
    std::string address(v.at("address").as_string());
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
}

std::string rawExchange(int port, const std::string& request, int timeoutMs) {
    int fd = connectLoopback(port);
    if (fd < 0) throw std::runtime_error("connect failed");
    std::size_t off = 0;
    while (off < request.size()) {
        // send may take only part of the data, so off tracks the progress. MSG_NOSIGNAL turns a
        // closed peer into an error return; SIGPIPE would end the test process.
        ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before reading everything
        off += static_cast<size_t>(n);
    }
    std::string out;
    // The time limit starts after sending and covers only the answer.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[16384];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // A timeout is not reported: the caller gets whatever arrived, and parseResponse leaves status
    // 0 if the head is incomplete.
    return out;
}

// Without a blank line only raw is set and status stays 0. HttpConnection::read passes just the
// head and fills in the body itself, so the chunk loop below then has nothing to do.
HttpResponse parseResponse(const std::string& raw) {
    HttpResponse r;
    r.raw = raw;
    auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return r;
    std::istringstream head(raw.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    // "HTTP/1.1 200 OK" has its code at offset 9, giving 200; the length test keeps substr in
    // range.
    if (line.size() > 12) r.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(head, line)) {
        // getline splits at '\n' only, so the '\r' is still there, except on the last line, which
        // was cut before it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive in HTTP, while map lookups are exact.
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A repeated header keeps its last value.
        r.headers[name] = value;
    }
    std::string body = raw.substr(headEnd + 4);
    if (r.headers["transfer-encoding"] == "chunked") {
        std::string decoded;
        std::size_t pos = 0;
        while (pos < body.size()) {
            auto nl = body.find("\r\n", pos);
            if (nl == std::string::npos) break;
            // For "5\r\nhello\r\n0\r\n\r\n", nl is 1 and len 5, the data starts at 3, and pos
            // becomes 1+2+5+2 = 10, where the "0" ends the loop. A size that is not hexadecimal
            // makes stoul throw.
            std::size_t len = std::stoul(body.substr(pos, nl - pos), nullptr, 16);
            if (len == 0) break;
            decoded += body.substr(nl + 2, len);
            pos = nl + 2 + len + 2;
        }
        body = decoded;
    }
    r.body = body;
    return r;
}

HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // A POST without a body still announces length 0, so the server need not wait for one.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // rawExchange reads until the server closes; without this header a server keeping the
    // connection open would hold it until the timeout.
    req += "Connection: close\r\n\r\n" + body;
    return parseResponse(rawExchange(port, req));
}

HttpConnection::HttpConnection(int port) {
    // Close-on-exec keeps the socket out of programs started meanwhile; a copy there would hold
    // the connection open after close().
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run when a constructor throws, so the descriptor is closed by hand.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        throw std::runtime_error("connect failed");
    }
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::shutdown() {
    // fd_ stays open, so its number cannot be reused while another thread is still inside send;
    // close() is still needed afterwards.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void HttpConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // The reset makes a second close() harmless, such as the destructor's after an explicit one.
    fd_ = -1;
}

bool HttpConnection::send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        // Part of the bytes may already have gone out when this returns false.
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads more into pending_; false at end of stream or when `end` passes.
bool HttpConnection::fill(std::chrono::steady_clock::time_point end) {
    if (eof_ || fd_ < 0) return false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // Slices of at most 100 ms also keep the value within int; the loop recomputes the time
        // left.
        if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // An error such as a reset counts as end of stream too. eof_ is never cleared, but bytes
        // already in pending_ can still be read.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        pending_.append(buf, static_cast<size_t>(n));
        return true;
    }
}

// One deadline covers head and body. pending_ is trimmed only once a whole answer is there, so
// after a timeout a later call starts again from the same bytes and loses nothing.
std::optional<HttpResponse> HttpConnection::read(int timeoutMs, bool headRequest) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(end)) return std::nullopt;
    HttpResponse r = parseResponse(pending_.substr(0, headEnd + 4));
    // parseResponse does not check the protocol name, so its status is overwritten here. The bytes
    // stay in pending_, and another read sees them again.
    if (!pending_.starts_with("HTTP/1.")) {  // garbage where an answer should start
        r.status = 0;
        r.raw = pending_;
        return r;
    }
    std::size_t pos = headEnd + 4;
    // `upto` counts from the start of pending_, not from pos.
    auto need = [&](std::size_t upto) {
        while (pending_.size() < upto)
            if (!fill(end)) return false;
        return true;
    };
    // This must come before the length headers: an answer to HEAD may announce a Content-Length,
    // and waiting for those bytes would run into the deadline.
    const bool bodyless = headRequest || r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (bodyless) {
    } else if (r.headers.contains("content-length")) {
        std::size_t len = std::stoul(r.headers["content-length"]);
        if (!need(pos + len)) return std::nullopt;
        r.body = pending_.substr(pos, len);
        pos += len;
    } else if (r.headers["transfer-encoding"] == "chunked") {
        for (;;) {
            std::size_t nl;
            while ((nl = pending_.find("\r\n", pos)) == std::string::npos)
                if (!fill(end)) return std::nullopt;
            std::size_t len = std::stoul(pending_.substr(pos, nl - pos), nullptr, 16);
            pos = nl + 2;
            if (len == 0) {
                // Trailers (none expected) up to the empty line.
                while ((nl = pending_.find("\r\n", pos)) == std::string::npos)
                    if (!fill(end)) return std::nullopt;
                while (nl != pos) {
                    pos = nl + 2;
                    while ((nl = pending_.find("\r\n", pos)) == std::string::npos)
                        if (!fill(end)) return std::nullopt;
                }
                // Skip the empty line as well, or its two bytes would stand in front of the next
                // answer and fail the "HTTP/1." check.
                pos += 2;
                break;
            }
            // Wait for the line break after the data too, so that pos never passes the end of
            // pending_.
            if (!need(pos + len + 2)) return std::nullopt;
            r.body += pending_.substr(pos, len);
            pos += len + 2;
        }
    } else {
        while (fill(end)) {
        }
        // With no framing the body lasts until the close; fill also stops at the deadline, and
        // only eof_ tells the two apart.
        if (!eof_) return std::nullopt;
        r.body = pending_.substr(pos);
        pos = pending_.size();
    }
    // raw keeps the chunk framing that body has lost. What follows pos, such as the final answer
    // after a 1xx, waits for the next call.
    r.raw = pending_.substr(0, pos);
    pending_.erase(0, pos);
    return r;
}

bool HttpConnection::closedByServer(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fill(end)) {
    }
    // Bytes left over from an earlier read also make this false.
    return eof_ && pending_.empty();
}

std::vector<pid_t> childrenOf(pid_t pid) {
    // Each thread lists the children it forked, so look at every thread.
    std::vector<pid_t> out;
    // With an error code, a process that has gone gives an empty list instead of an exception.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
        std::ifstream in(it->path() / "children");
        pid_t c;
        while (in >> c) out.push_back(c);
    }
    return out;
}

int openFdCount(pid_t pid) {
    int n = 0;
    std::error_code ec;
    // Gives 0 when the folder cannot be opened. For the calling process itself, the count includes
    // the descriptor used for this listing.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

std::vector<std::string> inheritableDescriptors(pid_t pid) {
    std::vector<std::string> out;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
        const std::string fd = it->path().filename().string();
        if (fd == "0" || fd == "1" || fd == "2") continue;
        std::ifstream info(proc + "/fdinfo/" + fd);
        std::string key, flags;
        // Stops with key on "flags:". A descriptor closed since the listing has no file, so key
        // stays empty and it is skipped.
        while (info >> key >> flags && key != "flags:") {
        }
        std::error_code lec;
        // The kernel prints the flags in octal, hence base 8. On x86, 02000002 contains O_CLOEXEC
        // (02000000) and is left out, while 02 is listed.
        if (key == "flags:" && (std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0)
            out.push_back(fd + " -> " + std::filesystem::read_symlink(it->path(), lec).string());
    }
    return out;
}

// The pointers are needed because an HttpConnection can be neither copied nor moved. If one
// connect fails, the exception closes those already open.
std::vector<std::unique_ptr<HttpConnection>> openMany(int port, int n) {
    std::vector<std::unique_ptr<HttpConnection>> cs;
    for (int i = 0; i < n; ++i) cs.push_back(std::make_unique<HttpConnection>(port));
    return cs;
}

// Taking `held` by value makes this function the owner, so clearing it below really closes the
// connections.
std::string capHolds(int port, std::vector<std::unique_ptr<HttpConnection>> held, const std::string& request) {
    // The cap counts what the accept loop has taken; let it take them all.
    if (held.empty() || !held.back()->send("G")) return "the held connections were closed";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HttpConnection surplus(port);
    // The surplus connection sends nothing and must get nothing: even an error answer before the
    // close counts as a failure.
    if (!surplus.closedByServer(20000)) return "a connection past the cap was kept";
    held.clear();
    // Slots come back as connections end.
    for (int i = 0; i < 100; ++i) {
        // Each try needs a new connection, since the server may have closed the previous one.
        HttpConnection c(port);
        if (c.send(request)) {
            auto r = c.read(5000);
            if (r && r->status == 200) return {};
        }
        // With quick refusals, 100 tries 50 ms apart give the server about 5 seconds to free a
        // slot.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "not served again once the held connections ended";
}

std::vector<std::string> commandLineOf(pid_t pid) {
    // Plain reads: a stream throws when the process ends between open and read.
    int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::vector<std::string> argv;
    for (std::size_t pos = 0; pos < raw.size();) {
        // "a\0\0b\0" gives "a", "" and "b": empty arguments are kept. The min covers a last
        // argument without its terminator.
        std::size_t end = std::min(raw.find('\0', pos), raw.size());
        argv.push_back(raw.substr(pos, end - pos));
        pos = end + 1;
    }
    return argv;
}

}  // namespace zembu::testing
