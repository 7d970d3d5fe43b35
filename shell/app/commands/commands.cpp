/*
 * Runs the commands a page may call on the native shell. Each table row ties a name to its
 * parameters, grant identifier, trust level and handler, and the dispatcher takes a call through
 * these in turn: grant, argument decoding, page trust, handler. Handlers read decoded arguments by
 * index, in the row's parameter order, so the two must change together. They share the menu slot
 * in the shell state, which one command fills and another checks before opening a popup. A handler
 * either answers at once or moves the reply into work that finishes later.
 */
#include "shell/app/commands/commands.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "shell/app/boot/boot.hpp"
#include "shell/app/commands/capabilities.hpp"
#include "shell/app/commands/command_args.hpp"
#include "shell/app/commands/fonts.hpp"
#include "shell/app/commands/menu_description.hpp"
#include "shell/app/commands/settings.hpp"
#include "shell/app/core/desktop_url.hpp"
#include "shell/app/update/updater.hpp"
#include "shell/platform/reveal_path.hpp"

namespace zembu::shell {

namespace {

using platform::IpcReplyFn;
using platform::WindowAction;

enum class Trust {
    // Skips only the page check; the grant and the arguments are still tested first.
    none,
    trustedPage,
    // A refused call answers null and does nothing, so the page's mirror
    // writes never fail where they are not wanted.
    trustedPageOrIgnored,
    // The onboarding page needs its own commands before the server exists.
    trustedOrPacked,
};

using Run = void (*)(const CommandArgs& args, const CommandContext& ctx, IpcReplyFn& reply);

// The handler takes the reply by reference, so it can answer on the spot or move the callback away
// for a later answer.
struct Command {
    std::string_view name;
    std::array<Param, CommandArgs::capacity> args;
    std::string_view allowId;  // empty: outside the access control
    Trust trust;
    std::string_view untrustedError;
    Run run;
};

const boost::json::value null = nullptr;

// Maps the platform calls' convention, where an empty optional means success, onto a reply: null
// on success, the error text otherwise.
void answer(IpcReplyFn& reply, const std::optional<std::string>& error) {
    if (error) return reply(*error);
    reply(null);
}

constexpr std::string_view noWindow = "Main window unavailable";

void retryBoot(const CommandArgs&, const CommandContext& ctx, IpcReplyFn& reply) {
    startBootThread(ctx.window, *ctx.state);
    reply(null);
}

// The path is checked before the window, so a refused path gets its own error even when there is
// no window.
void revealPath(const CommandArgs& args, const CommandContext& ctx, IpcReplyFn& reply) {
    auto item = platform::revealablePath(args.string(0));
    if (auto* error = std::get_if<std::string>(&item)) return reply(*error);
    if (!ctx.window) return reply(std::string(noWindow));
    answer(reply, ctx.window->revealItem(std::get<std::filesystem::path>(item)));
}

// Validation has to come before buildAppMenu, which applies no limits of its own. The built menu
// is then stored for showAppMenu and handed to the window, and its titles are sent to the page's
// title bar.
void setAppMenu(const CommandArgs& args, const CommandContext& ctx, IpcReplyFn& reply) {
    const MenuSpec& spec = args.menuSpec(0);
    if (auto invalid = validateMenuSpec(spec)) return reply(*invalid);
    platform::AppMenu menu = buildAppMenu(spec);
    {
        // The inner block releases the lock before the window is called. The slot receives a copy,
        // leaving the local menu usable below.
        auto slot = ctx.state->appMenu.lock();
        if (!slot) return reply(std::string("Menu unavailable"));
        **slot = menu;
    }
    // Without a window the call still succeeds, because the menu is already stored in the shell
    // state.
    if (!ctx.window) return reply(null);
    ctx.window->setAppMenu(menu);
    ctx.window->evaluate(titlebarMenusScript(menu));
    reply(null);
}

// The index selects a submenu of the stored menu. The reply moves into the popup's callback, so
// this function must not use it after that call.
void showAppMenu(const CommandArgs& args, const CommandContext& ctx, IpcReplyFn& reply) {
    const std::uint64_t index = args.unsignedInteger(0);
    const double x = args.number(1), y = args.number(2);
    // The finite test is needed besides the sign test: NaN compares false with 0 and would pass `x
    // < 0`.
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0) return reply(std::string("Invalid menu request"));
    bool present = false;
    // False while no menu has been set or the index is past the end: with three submenus, 2 passes
    // and 3 does not. The slot's scope ends with this statement, so the lock is not held while the
    // popup opens.
    if (auto slot = ctx.state->appMenu.lock()) present = **slot && index < (**slot)->size();
    if (!present || !ctx.window) return reply(std::string("Menu unavailable"));
    // Answers once the popup has closed.
    ctx.window->popupAppMenu(static_cast<std::size_t>(index), x, y,
                             [reply = std::move(reply)](std::optional<std::string> error) mutable { answer(reply, error); });
}

void clipboardFiles(const CommandArgs&, const CommandContext&, IpcReplyFn& reply) {
    // No clipboard file list on this platform: the page falls back to the
    // browser's clipboard.
    reply(null);
}

void clipboardFile(const CommandArgs&, const CommandContext&, IpcReplyFn& reply) {
    reply(std::string("Clipboard files are macOS-only"));
}

void persistSettingCommand(const CommandArgs& args, const CommandContext& ctx, IpcReplyFn& reply) {
    persistSetting(ctx.state->dataDir, args.string(0), args.optionalString(1));
    reply(null);
}

void importedFontsCommand(const CommandArgs& args, const CommandContext& ctx, IpcReplyFn& reply) {
    reply(importedFonts(ctx.state->dataDir, args.optionalString(0), args.optionalString(1)));
}

void titlebarDoubleClick(const CommandArgs&, const CommandContext& ctx, IpcReplyFn& reply) {
    if (!ctx.window) return reply(std::string(noWindow));
    answer(reply, ctx.window->windowAction(WindowAction::toggleMaximize));
}

void titlebarWindowAction(const CommandArgs& args, const CommandContext& ctx, IpcReplyFn& reply) {
    const std::string& name = args.string(0);
    // Left unset here because each branch below either assigns it or returns.
    WindowAction action;
    if (name == "close") {
        action = WindowAction::close;
    } else if (name == "minimize") {
        action = WindowAction::minimize;
    } else if (name == "maximize") {
        // The page's "maximize" is a toggle, the same action a title bar double click asks for.
        action = WindowAction::toggleMaximize;
    } else {
        return reply(std::string("Invalid window action"));
    }
    if (!ctx.window) return reply(std::string(noWindow));
    answer(reply, ctx.window->windowAction(action));
}

void restartToUpdateCommand(const CommandArgs&, const CommandContext& ctx, IpcReplyFn& reply) {
    // The reply is handed over entirely, so answering is up to restartToUpdate from here on.
    restartToUpdate(ctx.window, ctx.state, std::move(reply));
}

using T = ArgType;

// Every page-callable command, by its page-facing name.
const std::array commandTable{
    Command{"retry_boot", {}, "", Trust::trustedOrPacked, "Untrusted boot request", retryBoot},
    Command{"reveal_path", {{{"path", T::string}}}, "allow-reveal-path", Trust::trustedPage,
            "Untrusted reveal request", revealPath},
    Command{"set_app_menu", {{{"spec", T::menuSpec}}}, "allow-set-app-menu", Trust::trustedPage,
            "Untrusted menu request", setAppMenu},
    Command{"show_app_menu", {{{"index", T::unsignedInteger}, {"x", T::number}, {"y", T::number}}},
            "allow-show-app-menu", Trust::trustedPage, "Invalid menu request", showAppMenu},
    Command{"clipboard_files", {}, "allow-clipboard-files", Trust::trustedPage, "Untrusted clipboard request",
            clipboardFiles},
    Command{"clipboard_file", {{{"changeCount", T::unsignedInteger}, {"index", T::unsignedInteger}}},
            "allow-clipboard-file", Trust::trustedPage, "Untrusted clipboard request", clipboardFile},
    Command{"persist_setting", {{{"key", T::string}, {"value", T::optionalString}}}, "allow-persist-setting",
            Trust::trustedPageOrIgnored, "", persistSettingCommand},
    Command{"imported_fonts", {{{"id", T::optionalString}, {"value", T::optionalString}}}, "allow-imported-fonts",
            Trust::trustedPage, "Untrusted font request", importedFontsCommand},
    Command{"titlebar_double_click", {}, "allow-titlebar-double-click", Trust::none, "", titlebarDoubleClick},
    Command{"titlebar_window_action", {{{"action", T::string}}}, "allow-titlebar-window-action",
            Trust::trustedOrPacked, "Untrusted window request", titlebarWindowAction},
    Command{"restart_to_update", {}, "allow-restart-to-update", Trust::trustedPage, "Untrusted update request",
            restartToUpdateCommand},
};

bool allowed(Trust trust, const CommandContext& ctx) {
    switch (trust) {
        case Trust::none: return true;
        case Trust::trustedPage:
        // Shares the trusted page test; the two levels differ only in how dispatchCommand answers
        // a refusal.
        case Trust::trustedPageOrIgnored: return isTrustedPage(ctx.pageUrl, *ctx.state);
        case Trust::trustedOrPacked:
            return isPackedAssetOrigin(ctx.pageUrl) || isTrustedPage(ctx.pageUrl, *ctx.state);
    }
    return false;
}

}  // namespace

const Capability& mainWindowCapability() {
    // Built from the table on first use, so a new row with an identifier is granted without a
    // second list to update. Both statics live until the program ends, as the capability only
    // views this vector, which must therefore be initialised before it.
    static const std::vector<std::string_view> allow = [] {
        std::vector<std::string_view> ids;
        for (const auto& c : commandTable)
            if (!c.allowId.empty()) ids.push_back(c.allowId);
        return ids;
    }();
    // With no deny entries, permissionRefusal lets each row of the table through.
    static const Capability main{"main", allow, {}};
    return main;
}

bool isTrustedPage(std::string_view pageUrl, ShellState& state) {
    if (pageUrl.empty()) return false;
    // Checked ahead of the shared state, so a page on the override's origin needs no embedded
    // server address.
    if (auto override = desktopUrlOverride(); override && sameOrigin(pageUrl, *override)) return true;
    auto slot = state.embeddedUrl.lock();
    // No lock or no address yet means no page can match the embedded server, so the answer is
    // false.
    if (!slot || !**slot) return false;
    return sameOrigin(pageUrl, ***slot);
}

void dispatchCommand(std::string_view name, const boost::json::value& args, const CommandContext& ctx,
                     platform::IpcReplyFn reply) {
    for (const auto& c : commandTable) {
        if (c.name != name) continue;
        // A row with an empty identifier, such as retry_boot, passes this check and relies on its
        // trust level alone.
        if (auto refusal = permissionRefusal(mainWindowCapability(), c.name, c.allowId)) return reply(*refusal);
        // Arguments first: a malformed call hears about its arguments even
        // from a page that may not make it.
        auto decoded = decodeCommandArgs(c.name, c.args, args);
        if (auto* error = std::get_if<std::string>(&decoded)) return reply(*error);
        if (!allowed(c.trust, ctx)) {
            // For example, persist_setting with a valid key from an untrusted page gets null and
            // stores nothing, while the same call without a key has already failed on its
            // arguments.
            if (c.trust == Trust::trustedPageOrIgnored) return reply(null);
            return reply(std::string(c.untrustedError));
        }
        // The decoded arguments outlive the handler call but not this function, so a handler that
        // answers later must copy what it needs.
        return c.run(std::get<CommandArgs>(decoded), ctx, reply);
    }
    reply("Unknown command " + std::string(name));
}

}  // namespace zembu::shell
