#pragma once
#include <string_view>

namespace zembu::shell {

// The text of scripts/<name>. Every file of the folder is compiled in, so a
// name that is missing is a broken build: the program aborts.
std::string_view pageScript(std::string_view name);

}  // namespace zembu::shell
