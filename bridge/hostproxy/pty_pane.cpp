#include "hostproxy/pty_pane.hpp"

namespace zembu::bridge {

// This build serves plain terminals only; a pane stream request gets an
// honest answer instead of a terminal that never shows the pane.
namespace {
constexpr auto paneStreamsMissing = static_cast<http::status>(501);
}

asio::awaitable<void> handleTmuxControl(Server&, Exchange& ex, std::string, std::vector<std::string>, std::string,
                                        std::string) {
    co_await writeJSON(ex, paneStreamsMissing, errorBody("tmux pane streams are not available in this build"));
}

asio::awaitable<void> handleHerdrControl(Server&, Exchange& ex, std::string, std::string, std::string) {
    co_await writeJSON(ex, paneStreamsMissing, errorBody("herdr pane streams are not available in this build"));
}

}  // namespace zembu::bridge
