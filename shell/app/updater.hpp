#pragma once
#include <memory>

#include "shell/app/shell_state.hpp"
#include "shell/platform/ipc.hpp"
#include "shell/platform/main_window.hpp"

namespace zembu::shell {

// The one background refresh of a launch: asks the feed, downloads and
// stages a different version. Started when the main window is built.
void startUpdateRefresh(std::shared_ptr<platform::MainWindow> window, std::shared_ptr<ShellState> state);

// restart_to_update, once the page is trusted: refreshes, then installs the
// staged update and runs the new program; `reply` gets the failure text.
void restartToUpdate(std::shared_ptr<platform::MainWindow> window, std::shared_ptr<ShellState> state,
                     platform::IpcReplyFn reply);

}  // namespace zembu::shell
