/*
 * Checks the lookup of a TCP socket's user with real loopback connections, one of our own and one
 * from a child under another uid. Listener supplies the accepting side; peerUser then asks about
 * the far end of a socket, and tcpSocketOwner about an explicit pair of ends.
 */
#include "common/socket_owner.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

namespace zembu {
namespace {

using boost::asio::ip::tcp;

struct Listener {
    boost::asio::io_context io;
    // Port 0 lets the kernel pick a free one. `io` must stay declared before the acceptor, which
    // is built from it.
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    unsigned short port() const { return acceptor.local_endpoint().port(); }
};

TEST(SocketOwner, OwnConnectionIsOurs) {
    Listener l;
    tcp::socket client(l.io);
    // The kernel completes the connection from the listen queue before accept is called, so one
    // thread can play both sides.
    client.connect(l.acceptor.local_endpoint());
    tcp::socket served = l.acceptor.accept();
    EXPECT_EQ(peerUser(served), ::geteuid());
    // The other way round: the server's socket belongs to whoever listens.
    EXPECT_EQ(tcpSocketOwner(client.remote_endpoint(), client.local_endpoint()), ::geteuid());
    EXPECT_EQ(peerUser(client), ::geteuid());
}

TEST(SocketOwner, AnotherUsersConnectionIsTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Listener l;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        // The group goes first, since after setuid the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(l.port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
        char c = 1;
        (void)::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    // The byte arrives once the child is connected. If the child fails, its end of the pipe closes
    // and read returns 0, so the test stops here instead of blocking in accept.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    tcp::socket served = l.acceptor.accept();
    EXPECT_EQ(peerUser(served), 65534u);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(SocketOwner, UnknownSocketHasNoOwner) {
    auto addr = boost::asio::ip::make_address("127.0.0.1");
    EXPECT_EQ(tcpSocketOwner(tcp::endpoint(addr, 1), tcp::endpoint(addr, 2)), std::nullopt);
}

}  // namespace
}  // namespace zembu
