#pragma once
#include <string_view>

// Each program compiles these from a small file of its own, generated from
// build settings, so that a copy of the program with another key costs one
// small compile.
namespace zembu::shell::update {

// The public key every package must be signed with: base64 of the minisign
// public key file; empty when the build has none.
std::string_view builtInUpdateKey();

// The feed's URL; empty when the build has none.
std::string_view builtInUpdateEndpoint();

}  // namespace zembu::shell::update
