#pragma once
#include <optional>

namespace zembu::bridge {

// When this process is ssh's askpass helper (ssh runs it with the prompt as
// its one argument and the broker's variables set): asks the broker, prints
// the answer for ssh and returns the exit status (0 answered, 1 refused).
// nullopt when it is not.
std::optional<int> runAsAskpassHelper(int argc, char** argv);

}  // namespace zembu::bridge
