#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "exchange/asio_util.hpp"

namespace zembu::bridge {

// What ssh asks, from its askpass helper: the words as ssh wrote them (a
// new host key's fingerprint among them) and the host the bridge started
// that ssh for.
struct SshPrompt {
    std::uint64_t id = 0;
    std::string host;
    std::string text;
    // "hostkey" (a yes or no about an unknown host key) or "secret".
    std::string kind;
};

// "hostkey" for ssh's question about a host key it does not know, else "secret".
std::string sshPromptKind(std::string_view text);

// Takes the prompts of the bridge's ssh children on a Unix socket only this
// user can reach, and hands them to the pages that listen; the first answer
// goes back to ssh. With no page listening a prompt is refused at once, so
// a login with no one to answer fails as in batch mode. Answers are passed
// through, never kept or logged. Runs on one executor.
class SshPromptBroker {
public:
    // Messages for a page: {"type":"prompt",id,host,kind,text} and
    // {"type":"gone",id,reason}.
    using Listener = std::function<void(const boost::json::value&)>;

    // How long a prompt waits for an answer before it is refused.
    static constexpr std::chrono::minutes answerLimit{3};

    SshPromptBroker() = default;
    ~SshPromptBroker();
    SshPromptBroker(const SshPromptBroker&) = delete;
    SshPromptBroker& operator=(const SshPromptBroker&) = delete;

    // Opens the socket in a new private folder under `base` and makes the
    // setup that sends ssh's prompts here (see ssh_prompt_env.hpp).
    std::error_code start(asio::any_io_executor ex, const std::string& base, const std::string& helper);
    void stop();

    // A listener is sent the prompts waiting now, then each change.
    std::uint64_t subscribe(Listener listener);
    void unsubscribe(std::uint64_t token);
    void answer(std::uint64_t id, std::string value);
    void refuse(std::uint64_t id);

    // Whether a prompt of `host` waits for an answer.
    bool asking(std::string_view host) const;
    // Called with the host of each prompt cancelled from a page or left
    // unanswered, so that the failure of the login it ends reads as such.
    std::function<void(const std::string& host)> onRefused;

private:
    struct Waiting;
    asio::awaitable<void> acceptHelpers();
    asio::awaitable<void> serveHelper(asio::local::stream_protocol::socket socket);
    void broadcast(const boost::json::value& message);
    void finish(std::uint64_t id, bool answered, std::string value, std::string_view reason);

    std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor_;
    std::string folder_, socketPath_, secret_;
    std::map<std::uint64_t, Listener> listeners_;
    std::map<std::uint64_t, std::shared_ptr<Waiting>> waiting_;
    std::uint64_t nextListener_ = 1;
    std::uint64_t nextPrompt_ = 1;
};

class HostRegistry;

// Starts `broker` for a server of this program (the helper is this program
// again; the socket goes under $XDG_RUNTIME_DIR, else /tmp), with cancelled
// prompts noted on their host in `hosts`. Without it ssh stays in batch mode.
std::error_code startSshPrompts(SshPromptBroker& broker, asio::any_io_executor ex, HostRegistry& hosts);

}  // namespace zembu::bridge
