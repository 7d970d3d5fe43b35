#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "shell/app/commands/capabilities.hpp"
#include "shell/app/commands/shell_state.hpp"
#include "shell/platform/ipc.hpp"
#include "shell/platform/main_window.hpp"

namespace zembu::shell {

// What a native command needs from the shell.
struct CommandContext {
    std::shared_ptr<platform::MainWindow> window;
    std::shared_ptr<ShellState> state;
    std::string pageUrl;  // the calling web view's current URL; empty if unknown
};

// A JSON result, or the error string the page's promise rejects with.
using CommandResult = platform::IpcResult;

// Runs the named command and answers through `reply`, at once or, for the
// commands that wait (menus, updates), later. Unknown names and refused
// pages get error strings.
void dispatchCommand(std::string_view name, const boost::json::value& args, const CommandContext& ctx,
                     platform::IpcReplyFn reply);

// The main window's grant: the allow identifier of every command of the table.
const Capability& mainWindowCapability();

// The page is on the embedded server's origin or the desktop URL override's.
bool isTrustedPage(std::string_view pageUrl, ShellState& state);

}  // namespace zembu::shell
