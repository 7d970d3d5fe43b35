#include "terminal/pane_stream.hpp"

namespace zembu::bridge {

// This build serves plain terminals only; a pane stream request gets an
// honest answer instead of a terminal that never shows the pane.
namespace {
constexpr auto paneStreamsMissing = static_cast<http::status>(501);
}

asio::awaitable<void> handleTmuxControl(Exchange& ex, HostRegistry&, PtyStreamPool&, std::string, std::vector<std::string>, std::string,
                                        std::string) {
    co_await writeJson(ex, paneStreamsMissing, errorBody("tmux pane streams are not available in this build"));
}

asio::awaitable<void> handleHerdrControl(Exchange& ex, HostRegistry&, PtyStreamPool&, std::string, std::string, std::string) {
    co_await writeJson(ex, paneStreamsMissing, errorBody("herdr pane streams are not available in this build"));
}

}  // namespace zembu::bridge
