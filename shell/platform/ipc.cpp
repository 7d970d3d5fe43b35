/*
 * Passes a page call to the application's handler and turns its answer into text for the page. The
 * arguments are parsed first; the handler then gets a reply function that encodes its result and
 * settles the call. That function and the fallback for exceptions share one flag, so only the
 * first answer goes out.
 */
#include "shell/platform/ipc.hpp"

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <exception>
#include <memory>

namespace zembu::shell::platform {

namespace {

IpcReply encode(IpcResult result) {
    if (auto* error = std::get_if<std::string>(&result)) return {false, std::move(*error)};
    return {true, boost::json::serialize(std::get<boost::json::value>(result))};
}

}  // namespace

void answerPageCall(const IpcHandler& handler, std::string_view name, const char* argsJson, std::string_view pageUrl,
                    std::function<void(IpcReply)> settle) noexcept {
    // Shared with the reply, which may outlive this frame.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<std::function<void(IpcReply)>>(std::move(settle));
    auto once = [answered, shared](IpcReply reply) {
        // exchange returns the previous value: the first reply sees false and goes on, a later one
        // sees true and is dropped, even when two threads answer together.
        if (answered->exchange(true)) return;
        (*shared)(std::move(reply));
    };
    try {
        boost::json::value args = boost::json::object{};
        if (argsJson) {
            boost::system::error_code ec;
            args = boost::json::parse(argsJson, ec);
            // The handler still runs on unparsable arguments and has to deal with the null itself.
            if (ec) args = nullptr;
        }
        handler(name, args, pageUrl, [once](IpcResult result) { once(encode(std::move(result))); });
        return;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page call %.*s failed: %s\n", static_cast<int>(name.size()), name.data(), e.what());
    } catch (...) {
        std::fprintf(stderr, "page call %.*s failed\n", static_cast<int>(name.size()), name.data());
    }
    try {
        once({false, "Internal error"});
    } catch (...) {
        std::fprintf(stderr, "page call %.*s: the reply failed\n", static_cast<int>(name.size()), name.data());
    }
}

}  // namespace zembu::shell::platform
