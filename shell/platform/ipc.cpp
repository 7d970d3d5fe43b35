#include "shell/platform/ipc.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <exception>

namespace zembu::shell::platform {

IpcReply answerPageCall(const IpcHandler& handler, std::string_view name, const char* argsJson,
                        std::string_view pageUrl) noexcept {
    try {
        boost::json::value args = boost::json::object{};
        if (argsJson) {
            boost::system::error_code ec;
            args = boost::json::parse(argsJson, ec);
            if (ec) args = nullptr;
        }
        IpcResult result = handler(name, args, pageUrl);
        if (auto* error = std::get_if<std::string>(&result)) return {false, std::move(*error)};
        return {true, boost::json::serialize(std::get<boost::json::value>(result))};
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page call %.*s failed: %s\n", static_cast<int>(name.size()), name.data(), e.what());
    } catch (...) {
        std::fprintf(stderr, "page call %.*s failed\n", static_cast<int>(name.size()), name.data());
    }
    return {false, "Internal error"};
}

}  // namespace zembu::shell::platform
