/*
 * Serves canned HTTP answers from real sockets on the loopback address. One acceptor thread takes
 * connections and starts a thread for each, which reads a request, counts the hit, copies the
 * route and writes the response. The mutex guards the routes, the hit counts, the stop flag and
 * the thread list, and it is released before anything is sent. The destructor raises the flag and
 * wakes stalled answers, then joins the acceptor first, so the list of connection threads no
 * longer grows while it is walked.
 */
#include "loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zembu::shell::update::testing {

namespace {

// send may take a part of the data, so the view shrinks by what went out until it is empty. An
// empty view succeeds without a call.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a client that hung up into a false return instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel choose a free one, and getsockname reads it back for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
        while (true) {
            // The 50 ms limit bounds how long the acceptor takes to notice stopping_ when no
            // client connects.
            pollfd p{listenFd_, POLLIN, 0};
            ::poll(&p, 1, 50);
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            if (!(p.revents & POLLIN)) continue;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listenFd_);
}

void LoopbackHttpServer::set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int LoopbackHttpServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

void LoopbackHttpServer::serve(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        request.append(buf, static_cast<std::size_t>(n));
    }
    auto sp1 = request.find(' ');
    auto sp2 = request.find(' ', sp1 + 1);
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Route route{404, "not found"};
    {
        std::lock_guard lock(mutex_);
        // Counted before the lookup, so a path that answers 404 has hits too.
        ++hits_[path];
        if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " X\r\nContent-Length: " +
                       std::to_string(route.body.size()) + "\r\nConnection: close\r\n\r\n";
    // With a stall, a body of 11 bytes goes out as 5 and then 6. Without one, half is the whole
    // size and the wait is skipped.
    const std::size_t half = route.stall.count() > 0 ? route.body.size() / 2 : route.body.size();
    if (sendAll(fd, head) && sendAll(fd, std::string_view(route.body).substr(0, half)) && half < route.body.size()) {
        std::unique_lock lock(mutex_);
        // The wait releases the mutex, so other connections are served meanwhile.
        stopped_.wait_for(lock, route.stall, [&] { return stopping_; });
        lock.unlock();
        sendAll(fd, std::string_view(route.body).substr(half));
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read to the end before the socket goes.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
}

}  // namespace zembu::shell::update::testing
