#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "shell/app/update/update_state.hpp"
#include "shell/platform/ipc.hpp"
#include "shell/platform/main_window.hpp"
#include "common/or_error.hpp"

// The desktop updater. A feed (ZEMBU_UPDATE_ENDPOINT, a build setting that
// the environment variable of the same name may override) describes the
// latest release:
//   {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature"}}}
// Only a release newer than the running one is downloaded into memory and
// staged (an older one, or the same release with other build metadata, is
// refused: whoever controls the feed must not be able to take a copy back); restart_to_update checks the feed again, verifies the
// package against the built-in key (ZEMBU_UPDATE_PUBKEY, never taken from
// the environment), unpacks it beside the program's folder, swaps the two
// folders and re-executes the program.
//
// Page events (CustomEvents on window, through MainWindow::emit):
//   "zembu:update-progress"  {"version": "1.2.0", "received": 1024, "total": 4096 | null}
//                            while a package downloads, at most every 250 ms, and once at its end
//   "zembu:update-staged"    {"version": "1.2.0"} once a package is downloaded, verified and staged
//   "zembu:update-refused"   {"kind": "system-package" | "foreign-files" | "not-newer", "reason": text}
//                            when a refresh finds that this copy is not to be updated, and why
// Both go again to every page that loads later.
namespace zembu::shell {

namespace update {

struct UpdaterSettings {
    std::string runningVersion;
    std::string endpoint;   // the feed's URL
    std::string publicKey;  // base64 of the minisign public key file
    std::chrono::milliseconds downloadDeadline{std::chrono::seconds(600)};
    // The feed query has no deadline of its own in the product's rules, but
    // one that never answered would hold the slot, and restart_to_update
    // with it, for ever.
    std::chrono::milliseconds feedDeadline{std::chrono::seconds(60)};
    std::size_t maxFeedSize = 1 << 20;
    std::size_t maxPackageSize = std::size_t{512} << 20;
    std::size_t maxUnpackedSize = std::size_t{2} << 30;
    // The folder an install replaces; empty: the running program's.
    std::filesystem::path programDir;
    // Runs the installed program in place of this process; returns only on
    // failure, with the error. Empty: exec (replaceProcess). Tests record
    // the call instead and return "" to stand for a process that ended.
    std::function<std::string(const std::filesystem::path& program, const std::vector<std::string>& argv)> startProgram;
};

// The program's own settings: its version, the built-in feed endpoint (or
// ZEMBU_UPDATE_ENDPOINT from the environment) and the built-in key.
UpdaterSettings builtInUpdaterSettings();

// Locks the staged-update slot, asks the feed and downloads a release to
// stage; answers the still-locked slot, or the failure text (already
// including "desktop update check failed: " and the like). Logs as it goes.
OrError<StagedUpdateSlot::Lock> refreshStagedUpdate(const UpdaterSettings& settings,
                                                                      platform::MainWindow* window, UpdateState& state,
                                                                      std::stop_token stop);

void startUpdateRefresh(std::shared_ptr<platform::MainWindow> window, UpdateState& state, UpdaterSettings settings);
void restartToUpdate(std::shared_ptr<platform::MainWindow> window, UpdateState& state, platform::IpcReplyFn reply,
                     UpdaterSettings settings);

}  // namespace update

// The one background refresh of a launch: asks the feed, downloads and
// stages a different version. Started when the main window is built; a
// second call does nothing. Runs on a thread that `state` owns.
void startUpdateRefresh(std::shared_ptr<platform::MainWindow> window, std::shared_ptr<UpdateState> state);

// restart_to_update, once the page is trusted: refreshes, then installs the
// staged update and runs the new program; `reply` gets the failure text.
void restartToUpdate(std::shared_ptr<platform::MainWindow> window, std::shared_ptr<UpdateState> state,
                     platform::IpcReplyFn reply);

// Tells the page which update is staged, if one is, and why the updater
// refused, if it did: sent when it happens and again to every page that
// loads later, so none misses it.
void announceStagedUpdate(platform::MainWindow& window, UpdateState& state);

}  // namespace zembu::shell
