#pragma once
#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "common/or_error.hpp"

namespace zembu::shell::platform {

// A page call's answer: a JSON result, or the error string its promise rejects with.
using IpcResult = OrError<boost::json::value>;

// Settles one page call. Call it exactly once, from any thread; a call that
// waits for the user (a menu popup) or for the network keeps it until then.
using IpcReplyFn = std::function<void(IpcResult)>;

// Answers the page's window.__ZEMBU_IPC__.invoke(name, args). `pageUrl` is the
// calling web view's current URL, empty if unknown. Runs on the UI thread.
using IpcHandler = std::function<void(std::string_view name, const boost::json::value& args, std::string_view pageUrl,
                                      IpcReplyFn reply)>;

struct IpcReply {
    bool ok = false;
    std::string text;  // the result as JSON text when ok, else the error string
};

// The IPC entry's one error boundary. `argsJson` is the page's arguments as
// JSON text (nullptr when it sent none: an empty object; unparsable: null).
// `settle` gets the reply once, when the handler answers. Nothing thrown may
// cross GLib's C frames, so an exception from the handler becomes the error
// "Internal error" (unless it had answered already).
void answerPageCall(const IpcHandler& handler, std::string_view name, const char* argsJson, std::string_view pageUrl,
                    std::function<void(IpcReply)> settle) noexcept;

}  // namespace zembu::shell::platform
