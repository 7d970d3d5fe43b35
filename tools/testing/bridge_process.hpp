#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "tools/testing/watched_child.hpp"

namespace zembu::testing {

// Folder of the programs under test: $ZEMBU_BIN_DIR, else this test's own folder.
std::string binDir();

// The real zembu-desktop-bridge, started with a token on 127.0.0.1:0.
class BridgeProcess {
public:
    struct Options {
        std::string token = std::string(64, 'a');
        std::vector<std::string> env;        // empty inherits
        std::vector<std::string> extraArgs;  // e.g. --control-dir
    };
    explicit BridgeProcess(Options opts);
    BridgeProcess() : BridgeProcess(Options{}) {}
    ~BridgeProcess();

    const std::string& address() const { return address_; }
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    pid_t pid() const { return child_->pid(); }
    // False once the process has ended (it is reaped then; see exitStatus).
    bool running() { return child_->running(); }
    // The wait status once it has ended.
    std::optional<int> exitStatus() const { return child_->exitStatus(); }
    std::string stderrText() const { return child_->stderrText(); }
    // Signals the bridge and returns at once.
    void signal(int sig) { child_->signal(sig); }
    // Signals the bridge and waits; returns its exit code.
    int stop(int sig) { return child_->stop(sig); }

private:
    // Declared first, so that it is checked and ended after everything else.
    std::unique_ptr<WatchedChild> child_;
    std::string address_;
    int port_ = 0;
    std::string token_;
};

// The fake-hookd stand-in daemon on 127.0.0.1:<free port>.
class FakeDaemon {
public:
    // `env` entries (NAME=value) are added to this process's environment.
    explicit FakeDaemon(const std::vector<std::string>& env = {}, const std::string& listen = "127.0.0.1:0");
    int port() const { return port_; }
    pid_t pid() const { return child_->pid(); }

private:
    std::unique_ptr<WatchedChild> child_;
    int port_ = 0;
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string raw;  // everything as received
};

// Sends raw bytes to 127.0.0.1:port and reads until the server closes
// (or `timeoutMs` passes).
std::string rawExchange(int port, const std::string& request, int timeoutMs = 20000);
// A one-shot HTTP/1.1 request with "Connection: close".
HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& body = "");
HttpResponse parseResponse(const std::string& raw);

// One client connection kept open across requests, read one answer at a time
// by its framing (Content-Length, chunked, or until the server closes).
class HttpConnection {
public:
    explicit HttpConnection(int port);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Writes all of `bytes`; false when the server has gone.
    bool send(const std::string& bytes);
    // The next answer (an interim 1xx one counts as an answer); nullopt when
    // the connection ends or `timeoutMs` passes first. `headRequest`: no body follows.
    std::optional<HttpResponse> read(int timeoutMs = 20000, bool headRequest = false);
    // True when the server closes the connection within `timeoutMs` with no
    // further bytes.
    bool closedByServer(int timeoutMs);
    // Ends both directions at once (wakes a thread blocked in send).
    void shutdown();
    // Closes our side now.
    void close();

private:
    bool fill(std::chrono::steady_clock::time_point end);
    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

// `n` connections to 127.0.0.1:port, held open.
std::vector<std::unique_ptr<HttpConnection>> openMany(int port, int n);
// Whether a server with `cap` connections already held closes one more at
// once and, once those end, serves `request` again; "" when it does, else
// what went wrong. `held` must be `cap` open connections to `port`.
std::string capHolds(int port, std::vector<std::unique_ptr<HttpConnection>> held, const std::string& request);

// Child processes of `pid` (from /proc), and its open descriptor count.
std::vector<pid_t> childrenOf(pid_t pid);
int openFdCount(pid_t pid);
// Descriptors of `pid` (but 0-2) without close-on-exec, as "fd -> target".
std::vector<std::string> inheritableDescriptors(pid_t pid);
// A process's arguments; empty once it has gone (it may end while being read).
std::vector<std::string> commandLineOf(pid_t pid);

}  // namespace zembu::testing
