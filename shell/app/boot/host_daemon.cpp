/*
 * Answers two questions about the local daemon: does something already answer at its URL, and
 * which program could be started if not. probeDaemon parses the URL and tries each resolved
 * address: connectWithin opens the connection, then answersReady sends one request and judges the
 * status code. The search side turns HOME and PATH into an ordered list of files, from which
 * findDaemon picks one, while daemonPathValue builds the PATH value for the daemon. Nothing is
 * kept between calls, so each answer holds only for the moment it was given.
 */
#include "shell/app/boot/host_daemon.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url.hpp>
#include <cerrno>
#include <charconv>
#include <fcntl.h>

#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace zembu::shell {

namespace {

// Applies to each wait on its own (connect, send, receive), not to a whole probe, so several
// addresses can add up; name lookup is not covered. Must stay below 1000, since answersReady puts
// it into the microseconds field of a timeval: 700 becomes 700000.
constexpr int probeLimitMs = 700;

// Keeps order and repeats: "/a::/b:/a" gives "/a", "/b", "/a", and an empty string gives an empty
// list.
std::vector<std::string> splitPath(std::string_view pathVar) {
    std::vector<std::string> out;
    while (true) {
        auto colon = pathVar.find(':');
        std::string_view part = pathVar.substr(0, colon);
        // An empty entry means the current folder; never search or pass it on.
        if (!part.empty()) out.emplace_back(part);
        if (colon == std::string_view::npos) break;
        pathVar.remove_prefix(colon + 1);
    }
    return out;
}

// Connects in non-blocking mode so that poll can bound the wait. On success the old flags come
// back, because answersReady relies on blocking calls with socket timeouts; on failure they stay
// changed, and the caller has to drop the socket.
bool connectWithin(int fd, const sockaddr* addr, socklen_t len, int ms) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = ::connect(fd, addr, len);
    if (r != 0) {
        if (errno != EINPROGRESS) return false;
        pollfd p{fd, POLLOUT, 0};
        do {
            r = ::poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
        // POLLOUT also fires when the connection was refused, so the real outcome has to be read
        // from SO_ERROR.
        int err = 0;
        socklen_t el = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return false;
    }
    ::fcntl(fd, F_SETFL, flags);
    return true;
}

bool answersReady(int fd, const std::string& request) {
    timeval tv{0, probeLimitMs * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::size_t off = 0;
    while (off < request.size()) {
        ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    // One successful receive has to bring the status code: 64 bytes are plenty for "HTTP/1.1 200
    // OK", and the rest of the answer is not read.
    char buf[64];
    ssize_t n;
    do {
        n = ::recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    std::string_view head(buf, static_cast<std::size_t>(n));
    if (!isValidUtf8(head)) return false;
    // The status code is the second white-space-separated word.
    std::string_view rest = head;
    nextWord(rest);
    std::string_view code = nextWord(rest);
    std::uint16_t status = 0;
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    // The whole word must be a number: "200" passes, while "200x" stops the parse before the end
    // and is refused.
    if (code.empty() || ec != std::errc{} || p != code.data() + code.size()) return false;
    return status >= 200 && status <= 399;
}

}  // namespace

bool probeDaemon(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || !parsed->has_authority() ||
        parsed->encoded_host().empty())
        return false;
    std::string host(parsed->host());
    // An IPv6 host is written "[::1]" in a URL. getaddrinfo needs it without the brackets, but the
    // Host header below keeps them.
    std::string hostForConnect = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address()) : host;
    std::uint16_t port = parsed->has_port() ? parsed->port_number() : 80;
    std::string path(parsed->encoded_path());
    if (path.empty()) path = "/";

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(hostForConnect.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    bool ready = false;
    for (addrinfo* a = list; a && !ready; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) continue;
        if (!connectWithin(fd.get(), a->ai_addr, a->ai_addrlen, probeLimitMs)) continue;
        ready = answersReady(fd.get(), request);
    }
    ::freeaddrinfo(list);
    return ready;
}

std::vector<std::filesystem::path> fixedDaemonCandidates(const std::filesystem::path& home) {
    return {
        home / ".local/bin" / "zembu-hook", home / ".local/bin" / "zembu", "/opt/homebrew/bin/zembu-hook",
        "/opt/homebrew/bin/zembu",          "/usr/local/bin/zembu-hook",   "/usr/local/bin/zembu",
    };
}

std::vector<std::filesystem::path> daemonCandidates(const std::filesystem::path& home, std::string_view pathVar) {
    std::vector<std::filesystem::path> all = fixedDaemonCandidates(home);
    for (const auto& dir : splitPath(pathVar)) {
        all.push_back(std::filesystem::path(dir) / "zembu-hook");
        all.push_back(std::filesystem::path(dir) / "zembu");
    }
    // Only neighbours are compared, so with /usr/local/bin in PATH its two names are listed again
    // after the fixed ones. findDaemon takes the first match, so such a repeat never changes its
    // choice.
    std::vector<std::filesystem::path> out;
    for (auto& c : all)
        if (out.empty() || out.back() != c) out.push_back(std::move(c));
    return out;
}

std::optional<std::filesystem::path> findDaemon(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& c : candidates) {
        struct stat st {};
        // stat follows symbolic links, so a link to a program counts. The regular file test is
        // needed because folders usually pass X_OK too.
        if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0) return c;
    }
    return std::nullopt;
}

std::string daemonPathValue(const std::filesystem::path& home, std::string_view pathVar) {
    std::vector<std::filesystem::path> dirs{home / ".local/bin", "/opt/homebrew/bin", "/usr/local/bin"};
    // The shell's own order is kept: sorting put /bin before the user's
    // ~/.local/bin, hiding a newer tmux or an ssh wrapper installed there.
    for (auto& d : splitPath(pathVar))
        if (std::find(dirs.begin(), dirs.end(), std::filesystem::path(d)) == dirs.end()) dirs.emplace_back(d);
    std::string joined;
    for (const auto& d : dirs) {
        // PATH entries were split at colons, so only `home` can bring one in. Joined, it would be
        // read as two folders, hence the fallback to the unchanged PATH.
        if (d.native().find(':') != std::string::npos) return std::string(pathVar);
        if (!joined.empty()) joined += ':';
        joined += d.native();
    }
    return joined;
}

}  // namespace zembu::shell
