/*
 * Finds a page's command by name in a fixed table, checks the calling page against that row's
 * trust level, and passes the handler's result to the reply callback. Trust is judged from the
 * page URL in the context, compared by origin with the desktop override or with the address held
 * in the shared state. A handler runs only after that check has passed, and each path through the
 * dispatcher replies once.
 */
#include "shell/app/commands.hpp"

#include <array>

#include "shell/app/boot.hpp"
#include "shell/app/desktop_url.hpp"

namespace zembu::shell {

namespace {

enum class Trust {
    none,
    trustedPage,
    // The onboarding page needs its own commands before the server exists.
    trustedOrPacked,
};

struct Command {
    std::string_view name;
    Trust trust;
    std::string_view untrustedError;
    CommandResult (*run)(const boost::json::value& args, const CommandContext& ctx);
};

CommandResult retryBoot(const boost::json::value&, const CommandContext& ctx) {
    startBootThread(ctx.window, *ctx.state);
    return boost::json::value(nullptr);
}

// Every page-callable command, by its page-facing name.
constexpr std::array commandTable{
    Command{"retry_boot", Trust::trustedOrPacked, "Untrusted boot request", retryBoot},
};

bool allowed(Trust trust, const CommandContext& ctx) {
    switch (trust) {
        case Trust::none: return true;
        case Trust::trustedPage: return isTrustedPage(ctx.pageUrl, *ctx.state);
        case Trust::trustedOrPacked:
            return isPackedAssetOrigin(ctx.pageUrl) || isTrustedPage(ctx.pageUrl, *ctx.state);
    }
    return false;
}

}  // namespace

bool isTrustedPage(std::string_view pageUrl, ShellState& state) {
    if (pageUrl.empty()) return false;
    // The override is tried before the shared state, so its page is trusted even while no embedded
    // address is stored.
    if (auto override = desktopUrlOverride(); override && sameOrigin(pageUrl, *override)) return true;
    auto slot = state.embedded_url.lock();
    // The first test covers a lock that was not obtained, the second a slot holding no address
    // yet.
    if (!slot || !**slot) return false;
    return sameOrigin(pageUrl, ***slot);
}

void dispatchCommand(std::string_view name, const boost::json::value& args, const CommandContext& ctx,
                     platform::IpcReplyFn reply) {
    for (const auto& c : commandTable) {
        if (c.name != name) continue;
        if (!allowed(c.trust, ctx)) return reply(std::string(c.untrustedError));
        return reply(c.run(args, ctx));
    }
    reply("Unknown command " + std::string(name));
}

}  // namespace zembu::shell
