/*
 * Answers a restart request at once with a fixed refusal text, ignoring window and state.
 */
#include "shell/app/updater.hpp"

namespace zembu::shell {

void restartToUpdate(std::shared_ptr<platform::MainWindow>, std::shared_ptr<ShellState>, platform::IpcReplyFn reply) {
    reply(std::string("No update is available for this platform yet"));
}

}  // namespace zembu::shell
