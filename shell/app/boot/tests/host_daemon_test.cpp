/*
 * Checks how the daemon program is found, which PATH it is given and how a running daemon is
 * recognised. daemonCandidates turns a home and a PATH into an ordered list, and findDaemon takes
 * the first usable entry from it. daemonPathValue merges fixed folders with the shell's PATH.
 * probeDaemon is run against OneShotServer, a loopback server on its own thread that gives a fixed
 * reply and keeps the request it received.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "common/unique_fd.hpp"
#include "shell/app/boot/host_daemon.hpp"
#include "test_support.hpp"
#include "tools/testing/ports.hpp"

namespace zembu::shell {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(DaemonCandidates, FixedPlacesThenPathFolders) {
    // Each folder gives zembu-hook before zembu, and the empty entry between the two colons gives
    // no candidate.
    auto got = daemonCandidates("/home/u", "/usr/bin::/opt/x");
    std::vector<fs::path> want{
        "/home/u/.local/bin/zembu-hook", "/home/u/.local/bin/zembu", "/opt/homebrew/bin/zembu-hook",
        "/opt/homebrew/bin/zembu",       "/usr/local/bin/zembu-hook", "/usr/local/bin/zembu",
        "/usr/bin/zembu-hook",           "/usr/bin/zembu",            "/opt/x/zembu-hook",
        "/opt/x/zembu",
    };
    EXPECT_EQ(got, want);
}

TEST(FindDaemon, FirstExecutableRegularFileWins) {
    TempDir tmp;
    auto a = tmp.path() / "a", b = tmp.path() / "b", c = tmp.path() / "c";
    fs::create_directories(a / "zembu-hook");  // a folder does not count
    fs::create_directories(b);
    std::ofstream(b / "zembu-hook") << "not executable";
    // In b only zembu can be run, so a search there has to pass over zembu-hook and go on to the
    // second name.
    testing::writeExecutable(b / "zembu", "#!/bin/sh\n");
    testing::writeExecutable(c / "zembu-hook", "#!/bin/sh\n");
    testing::writeExecutable(c / "zembu", "#!/bin/sh\n");
    fs::create_directory_symlink(c, tmp.path() / "link");

    struct Row {
        std::string path;
        std::optional<fs::path> want;
    };
    // With a:b the search passes a/zembu-hook (a folder), a/zembu (missing) and b/zembu-hook (not
    // executable), then takes b/zembu. With a:c:b it ends at c/zembu-hook, so b is not reached.
    const Row rows[] = {
        {a.string(), std::nullopt},
        {a.string() + ":" + b.string(), b / "zembu"},
        {c.string(), c / "zembu-hook"},
        {a.string() + ":" + c.string() + ":" + b.string(), c / "zembu-hook"},
        {(tmp.path() / "missing").string(), std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        // The home folder does not exist, so its .local/bin cannot match. The other fixed places
        // are searched before the PATH folders, so the rows expect no zembu in /opt/homebrew/bin
        // or /usr/local/bin on the machine.
        EXPECT_EQ(findDaemon(daemonCandidates(tmp.path() / "home", r.path)), r.want);
    }
}

// The user's own folders must win over the system's: the shell's order is kept.
TEST(DaemonPath, ExtraFoldersFirstThenTheShellsOrderWithoutDuplicates) {
    struct Row {
        std::string shellPath;
        std::string want;
    };
    const std::string extra = "/h/.local/bin:/opt/homebrew/bin:/usr/local/bin";
    // A folder already in extra is dropped from the shell's part, and a repeated one keeps its
    // first place. "/z:/y:/z::/y:/x" loses the second /z, the empty entry and the second /y, which
    // leaves "/z:/y:/x". Whole entries are compared, so /a stays next to /a/b.
    const Row rows[] = {
        {"/usr/bin:/bin:/usr/local/bin", extra + ":/usr/bin:/bin"},
        {"", extra},
        {"/z:/a/b:/a", extra + ":/z:/a/b:/a"},
        {"/bin:/h/.local/bin:/usr/bin", extra + ":/bin:/usr/bin"},
        {"/z:/y:/z::/y:/x", extra + ":/z:/y:/x"},
        {"/opt/homebrew/bin:/usr/local/bin:/h/.local/bin", extra},
        {"/home/u/bin:/snap/bin:/usr/games", extra + ":/home/u/bin:/snap/bin:/usr/games"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.shellPath);
        EXPECT_EQ(daemonPathValue("/h", r.shellPath), r.want);
    }
    // A home with ':' cannot be written into PATH; the shell's PATH is used as it is.
    EXPECT_EQ(daemonPathValue("/h:x", "/usr/bin:/bin"), "/usr/bin:/bin");
}

// Accepts connections and answers each with `reply` (or closes at once when empty).
class OneShotServer {
public:
    explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname reads it
        // back below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_.get(), 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the socket is already listening, so a client can connect as soon as
        // the constructor returns.
        thread_ = std::thread([this] {
            while (true) {
                UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                // Reached with an invalid descriptor once the destructor has shut the socket down;
                // stop_ covers a connection accepted at that moment.
                if (!c || stop_) return;
                char buf[1024];
                ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
                // Holds what one recv returned, at most 1024 bytes, and replaces the request of an
                // earlier connection.
                if (n > 0) request_.assign(buf, static_cast<std::size_t>(n));
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
                // SIGPIPE that would end the test program. With an empty reply, c closes the
                // connection at the end of the pass.
                if (!reply_.empty()) (void)::send(c.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
        });
    }
    ~OneShotServer() {
        // Set before the shutdown that wakes the blocked accept4, so the thread sees it when it
        // looks. The join has to come before the members are destroyed, because the thread uses
        // them.
        stop_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return port_; }
    std::string request() const { return request_; }

private:
    std::string reply_;
    UniqueFd fd_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::string request_;
    std::thread thread_;
};

TEST(ProbeDaemon, ReadyOnlyFor2xxAnd3xx) {
    struct Row {
        std::string reply;
        bool ready;
    };
    // 199 and 399 sit at the edges of the accepted range 200 to 399. "2OO" is written with
    // letters, so it is not a status number.
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", true},
        {"HTTP/1.1 399 Whatever\r\n\r\n", true},
        {"HTTP/1.1 404 Not Found\r\n\r\n", false},
        {"HTTP/1.1 199 Early\r\n\r\n", false},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n", false},
        {"hello", false},
        {"HTTP/1.1 2OO OK\r\n\r\n", false},
        {"HTTP/1.1 \xff\xfe 200\r\n\r\n", false},
        {"", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.reply);
        OneShotServer server(r.reply);
        std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/version";
        EXPECT_EQ(probeDaemon(url), r.ready);
        if (r.ready) {
            // The request is compared byte for byte, so a changed header or header order in
            // probeDaemon fails here.
            EXPECT_EQ(server.request(), "GET /v1/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                            "\r\nConnection: close\r\n\r\n");
        }
    }
}

TEST(ProbeDaemon, NothingListeningOrNotHttp) {
    int port = zembu::testing::unusedPort();
    EXPECT_FALSE(probeDaemon("http://127.0.0.1:" + std::to_string(port) + "/v1/version"));
    OneShotServer server("HTTP/1.1 200 OK\r\n\r\n");
    // The server would answer 200, so the refusal comes from the https scheme and not from a
    // missing listener.
    EXPECT_FALSE(probeDaemon("https://127.0.0.1:" + std::to_string(server.port()) + "/v1/version"));
    EXPECT_FALSE(probeDaemon("not a url"));
    // This URL has a path but an empty host, so there is nothing to connect to.
    EXPECT_FALSE(probeDaemon("http:///v1/version"));
}

}  // namespace
}  // namespace zembu::shell
