#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zembu::shell::update::testing {

// A small HTTP/1.1 server on 127.0.0.1 for the updater's tests: each path
// answers a fixed response, and can stall half-way to test deadlines.
class LoopbackHttpServer {
public:
    struct Route {
        int status = 200;
        std::string body;
        // Sends the headers and half the body, then waits this long (or
        // until the server stops) before the rest.
        std::chrono::milliseconds stall{0};
    };

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    void set(const std::string& path, Route route);
    std::string url(const std::string& path) const;
    int hits(const std::string& path) const;

private:
    void serve(int fd);
    int listenFd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> hits_;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

}  // namespace zembu::shell::update::testing
