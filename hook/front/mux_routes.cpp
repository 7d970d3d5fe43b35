/*
 * Reports where this machine's tmux or herdr binary is and changes herdr's sidebar mode. Both
 * handlers work in the same order: method, query values, then the search for the program, each
 * step answering with its own error and ending the request. The work itself comes last, so a
 * refused request has changed nothing.
 */
#include "front/mux_routes.hpp"

#include "common/process.hpp"
#include "exchange/blocking_call.hpp"
#include "gatewayapi/wire.hpp"
#include "hostaccess/mux_lookup.hpp"
#include "listing/herdr_sidebar.hpp"
#include "terminal/protocol/mux_command.hpp"

namespace zembu::hook {

namespace asio = bridge::asio;
namespace http = bridge::http;
namespace gatewayapi = bridge::gatewayapi;
using bridge::Exchange;
using bridge::herdrResolver;
using bridge::resolveMuxBinaryPath;
using bridge::runBlocking;
using bridge::writeEmpty;
using bridge::writeError;
using bridge::writeJson;

namespace {

}  // namespace

asio::awaitable<void> handleMuxBinary(Exchange& ex) {
    if (!co_await bridge::requireMethod(ex, http::verb::get)) co_return;
    const std::string mux = ex.query("mux");
    // Only the bare names pass; the "tmux:<server>" form that /v1/pty takes is refused here.
    if (mux != "tmux" && mux != "herdr") {
        co_await writeError(ex, http::status::bad_request, "mux must be herdr or tmux");
        co_return;
    }
    const std::string found = mux == "tmux" ? findExecutable("tmux") : herdrResolver();
    if (found.empty()) {
        co_await writeError(ex, http::status::unprocessable_entity, "mux binary not found");
        co_return;
    }
    // The system name is a constant, not looked up at run time.
    const gatewayapi::MuxBinary answer{"linux", resolveMuxBinaryPath(found)};
    co_await writeJson(ex, http::status::ok, gatewayapi::toJson(answer));
}

asio::awaitable<void> handleHerdrSidebar(Exchange& ex) {
    if (!co_await bridge::requireMethod(ex, http::verb::post)) co_return;
    std::string mode = ex.query("mode");
    if (mode != "hidden" && mode != "compact") {
        co_await writeError(ex, http::status::bad_request, "mode must be hidden or compact");
        co_return;
    }
    // The session name reaches herdr as an argument, and a remote caller's
    // herdr through a shell command line: nothing that ends or splits a word.
    std::string session = ex.query("muxSession");
    // An empty text from muxSessionError means the name is acceptable; otherwise the text is the
    // answer's message.
    if (auto error = muxSessionError(session); !error.empty()) {
        co_await writeError(ex, http::status::bad_request, error);
        co_return;
    }
    std::string herdr = herdrResolver();
    if (herdr.empty()) {
        co_await writeError(ex, http::status::unprocessable_entity, "herdr is not installed");
        co_return;
    }
    // The lambda holds its own copies of the strings, so the worker does not depend on this
    // coroutine's locals. Its result is an error text, empty on success.
    const std::string error =
        co_await runBlocking([herdr, mode, session] { return applyHerdrSidebar(herdr, mode, session); });
    if (!error.empty()) {
        co_await writeError(ex, http::status::unprocessable_entity, "Herdr sidebar update failed: " + error);
        co_return;
    }
    co_await writeEmpty(ex, http::status::no_content);
}

}  // namespace zembu::hook
