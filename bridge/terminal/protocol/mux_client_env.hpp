#pragma once
#include <string>
#include <vector>

namespace zembu::bridge {

// The environment for every multiplexer client the bridge starts: this
// process's environment, in order, without entries that would make the
// client believe it already runs inside tmux, zellij or herdr.
std::vector<std::string> muxClientEnv();
// The same filter over an explicit list of NAME=value entries.
std::vector<std::string> muxClientEnv(const std::vector<std::string>& environment);

// Appends LC_CTYPE=C.UTF-8 unless LC_ALL, LC_CTYPE or LANG already holds a
// non-blank value, so the remote multiplexer does not fall back to ASCII.
std::vector<std::string> withUtf8Locale(std::vector<std::string> environment);

}  // namespace zembu::bridge
