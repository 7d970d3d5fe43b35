#pragma once
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/process.hpp"
#include "exchange/asio_util.hpp"

namespace zembu::bridge {

class HostEntry;

// One `ssh -W` process used as a byte stream to the remote gateway: reads
// come from its stdout, writes go to its stdin. Satisfies Beast's
// AsyncReadStream and AsyncWriteStream.
class SshConn : public std::enable_shared_from_this<SshConn> {
public:
    using executor_type = asio::any_io_executor;

    SshConn(asio::any_io_executor ex, Process proc);
    ~SshConn();

    executor_type get_executor() { return out_.get_executor(); }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& t) {
        return out_.async_read_some(b, std::forward<Token>(t));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& t) {
        return in_.async_write_some(b, std::forward<Token>(t));
    }

    // Ends the writing direction (the gateway sees end of stream).
    void closeWrite();
    // Closes stdin and kills `ssh`; idempotent.
    void close();
    // Cancels pending reads and writes (used by deadlines).
    void cancel();
    // Still running and nothing unexpected waiting to be read.
    bool reusable();
    void markExited() { exited_ = true; }

    beast::flat_buffer readBuffer;  // bytes read past the last response
    // The remote daemon's token, set once the daemon at the far end proved
    // it knows it; requests on this relay carry it.
    std::string hookToken;

private:
    friend class SshTransport;
    asio::posix::stream_descriptor in_;
    asio::posix::stream_descriptor out_;
    pid_t pid_;
    std::atomic<bool> exited_{false};
    std::atomic<bool> closed_{false};
    std::shared_ptr<struct SshProcessState> state_;
};

// Keeps relays to one host's gateway: up to 4 idle ones for 60 s, a new
// `ssh` process for every connection beyond that.
class SshTransport {
public:
    static constexpr std::size_t maxIdle = 4;
    static constexpr auto idleTimeout = std::chrono::seconds(60);
    static constexpr auto responseHeaderTimeout = std::chrono::seconds(25);
    static constexpr auto proofTimeout = std::chrono::seconds(15);

    explicit SshTransport(HostEntry& host);
    ~SshTransport();

    // Why no relay could be had: the reason to start a daemon there, or not.
    enum class Absence {
        none,        // a relay was had
        ssh,         // ssh itself failed (no ssh, no login, shutting down)
        noToken,     // no daemon of this user ever ran there
        noAnswer,    // nothing answered on the daemon's port
        notOurs,     // what answered is another user's
    };
    struct Acquired {
        std::shared_ptr<SshConn> conn;
        bool reused = false;
        boost::system::error_code ec;  // dial failure
        std::string error;             // its text
        Absence absence = Absence::none;
    };
    // An idle relay, or a fresh `ssh -W` process whose daemon proved itself.
    asio::awaitable<Acquired> acquire();
    // Hands a relay back after a complete exchange; it is kept idle or closed.
    void release(std::shared_ptr<SshConn> conn);

    // Relays waiting for reuse.
    std::size_t idleCount();

private:
    struct Idle {
        std::shared_ptr<SshConn> conn;
        std::shared_ptr<asio::steady_timer> timer;
    };
    std::shared_ptr<SshConn> dialSsh(asio::any_io_executor ex, std::error_code& ec);
    struct TokenRead {
        std::string token;     // "" when the host has none
        std::string sshError;  // set when ssh itself failed (its reason goes to the host's last error)
    };
    // The login user's daemon token on the host, read over ssh; kept until
    // a proof with it fails.
    asio::awaitable<TokenRead> remoteToken(bool fresh);
    struct Proof {
        std::string refused;  // "" once the daemon behind the relay answered the challenge; else why not
        Absence absence = Absence::none;
    };
    asio::awaitable<Proof> prove(SshConn& conn);

    HostEntry& host_;
    std::mutex mu_;
    std::list<Idle> idle_;
    std::string token_;
    std::shared_ptr<bool> alive_;
};

}  // namespace zembu::bridge
