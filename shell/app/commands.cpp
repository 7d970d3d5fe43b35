#include "shell/app/commands.hpp"

#include <array>
#include <thread>

#include "shell/app/boot.hpp"
#include "shell/app/desktop_url.hpp"

namespace zembu::shell {

namespace {

enum class Trust {
    none,
    trusted_page,
    // The onboarding page needs its own commands before the server exists.
    trusted_or_packed,
};

struct Command {
    std::string_view name;
    Trust trust;
    std::string_view untrusted_error;
    CommandResult (*run)(const boost::json::value& args, const CommandContext& ctx);
};

CommandResult retryBoot(const boost::json::value&, const CommandContext& ctx) {
    start_boot_thread(ctx.window, ctx.state);
    return boost::json::value(nullptr);
}

// Every page-callable command, by its page-facing name.
constexpr std::array kCommands{
    Command{"retry_boot", Trust::trusted_or_packed, "Untrusted boot request", retryBoot},
};

bool allowed(Trust trust, const CommandContext& ctx) {
    switch (trust) {
        case Trust::none: return true;
        case Trust::trusted_page: return is_trusted_page(ctx.page_url, *ctx.state);
        case Trust::trusted_or_packed:
            return is_packed_asset_origin(ctx.page_url) || is_trusted_page(ctx.page_url, *ctx.state);
    }
    return false;
}

}  // namespace

bool is_trusted_page(std::string_view pageUrl, ShellState& state) {
    if (pageUrl.empty()) return false;
    if (auto override = desktop_url_override(); override && same_origin(pageUrl, *override)) return true;
    auto slot = state.embedded_url.lock();
    if (!slot || !**slot) return false;
    return same_origin(pageUrl, ***slot);
}

CommandResult dispatch_command(std::string_view name, const boost::json::value& args, const CommandContext& ctx) {
    for (const auto& c : kCommands) {
        if (c.name != name) continue;
        if (!allowed(c.trust, ctx)) return std::string(c.untrusted_error);
        return c.run(args, ctx);
    }
    return "Unknown command " + std::string(name);
}

}  // namespace zembu::shell
