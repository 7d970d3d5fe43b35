#pragma once
#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace zembu::shell::platform {

// A page call's answer: a JSON result, or the error string its promise rejects with.
using IpcResult = std::variant<boost::json::value, std::string>;

// Answers the page's window.__ZEMBU_IPC__.invoke(name, args). `pageUrl` is the
// calling web view's current URL, empty if unknown. Runs on the UI thread.
using IpcHandler =
    std::function<IpcResult(std::string_view name, const boost::json::value& args, std::string_view pageUrl)>;

struct IpcReply {
    bool ok = false;
    std::string text;  // the result as JSON text when ok, else the error string
};

// The IPC entry's one error boundary. `argsJson` is the page's arguments as
// JSON text (nullptr when it sent none: an empty object; unparsable: null).
// Nothing thrown may cross GLib's C frames, so an exception from any step
// becomes the error "Internal error".
IpcReply answerPageCall(const IpcHandler& handler, std::string_view name, const char* argsJson,
                        std::string_view pageUrl) noexcept;

}  // namespace zembu::shell::platform
