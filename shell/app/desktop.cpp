/*
 * Connects the GTK shell to the application through a set of hooks that share two local pointers,
 * state and window. activate creates the state, windowReady stores the window and starts the boot
 * thread and the update refresh, and the remaining hooks pass page commands, menu choices and
 * navigation questions on to the command code. Both pointers start out null, because a launch that
 * hands over to a running program never fills them.
 */
#include "shell/app/desktop.hpp"

#include <memory>

#include "onboarding_tree.hpp"
#include "shell/app/boot/boot.hpp"
#include "shell/app/commands/commands.hpp"
#include "shell/app/commands/menu_description.hpp"
#include "shell/app/commands/navigation_policy.hpp"
#include "shell/app/commands/settings.hpp"
#include "shell/app/commands/shell_state.hpp"
#include "shell/app/core/app_version.hpp"
#include "shell/app/core/desktop_url.hpp"
#include "shell/app/page_scripts.hpp"
#include "shell/app/update/updater.hpp"
#include "shell/platform/gtk_shell.hpp"
#include "common/or_error.hpp"

namespace zembu::shell {

int runDesktop(bool automation) {
    // Made by the first launch's activation; a second launch only hands over.
    std::shared_ptr<ShellState> state;
    // The hooks capture these two by reference, which works because runGtkShell is called, and
    // returns, within this function.
    std::shared_ptr<platform::MainWindow> window;

    platform::GtkShellOptions options{
        .automation = automation,
        .packedAssets = &onboardingTree,
        .firstUrl = std::string(onboardingUrl),
        .appVersion = std::string(appVersion()),
    };
    platform::GtkShellHooks hooks{
        .activate = [&]() -> OrError<platform::WindowSetup> {
            auto made = std::make_shared<ShellState>();
            if (auto error = initShellPaths(*made)) return *error;
            // Assigned after the paths are set up, so a failed activation leaves state null and
            // the shutdown code has nothing to stop.
            state = std::move(made);
            // Fixed for the launch: every document of the window gets the same seed.
            const std::string seedScript = launchSeedScript(launchNonce(), launchSeed(state->dataDir));
            return platform::WindowSetup{
                .stateFile = state->dataDir / ".window-state.json",
                .mainFrameScript = mainFrameScript(appVersion(), seedScript),
                .everyFrameScript = std::string(previewFrameScript()),
            };
        },
        .windowReady =
            [&](std::shared_ptr<platform::MainWindow> ready) {
                // Stored before the two starts below, so that hooks which test window already find
                // it once booting is under way.
                window = std::move(ready);
                startBootThread(window, *state);
                startUpdateRefresh(window, state);
            },
        .ipc =
            [&](std::string_view name, const boost::json::value& args, std::string_view pageUrl,
                platform::IpcReplyFn reply) {
                // The page URL arrives as a view and is copied into the context, so a command that
                // outlives this call keeps its own text.
                dispatchCommand(name, args, CommandContext{window, state, std::string(pageUrl)}, std::move(reply));
            },
        .menuItem =
            [&](std::string_view itemId) {
                // An item without a script, or a choice made before the window exists, does
                // nothing.
                if (auto script = menuActionScript(itemId); script && window) window->evaluate(*script);
            },
        .pageLoaded =
            [&] {
                // Runs again with each page load, since a newly loaded document knows nothing of
                // an earlier announcement.
                if (window && state) announceStagedUpdate(*window, *state);
            },
        .navigation = [&](std::string_view url) { return navigationPolicy(url, *state); },
        .newWindow = [](std::string_view url) { return newWindowOpensExternally(url); },
        .notificationPages = [&] { return notificationPages(*state); },
        .openFailed =
            [&](std::string_view url, std::string_view error) {
                if (window) window->evaluate(openFailedScript(url, error));
            },
        .shutdown =
            [&] {
                // Null when this launch never activated, for example after handing over to a
                // running program.
                if (state) stopShell(*state);
            },
    };
    int status = platform::runGtkShell(options, hooks);
    // Both exit events may come; the second finds nothing left to stop.
    if (state) stopShell(*state);
    return status;
}

}  // namespace zembu::shell
