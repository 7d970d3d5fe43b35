#pragma once
#include <string>
#include <vector>

namespace zembu::bridge {

// Where this machine's tmux and herdr live, and where herdr keeps its
// configuration: what a host daemon answers about its own machine.

// The real file behind a found multiplexer (every symbolic link resolved),
// so the answer stays right when a package manager moves the link; the
// path unchanged when it cannot be resolved.
std::string resolveMuxBinaryPath(const std::string& path);

// An existing file that is not a directory (links followed): all that
// ZEMBU_HERDR_PATH has to name.
bool executableFile(const std::string& path);
// The first candidate that is a regular file this process may execute
// (links followed), or "".
std::string firstExecutable(const std::vector<std::string>& candidates);

// Where herdr's installers put it, in order: $HERDR_INSTALL_DIR/herdr,
// ($HERDR_HOME or ~/.herdr)/packages/standalone/current/herdr,
// ~/.local/bin/herdr. Values are trimmed; unset ones give no candidate.
std::vector<std::string> herdrBinCandidates();

// herdr on this machine, or "": ZEMBU_HERDR_PATH, then the candidates,
// then PATH.
std::string resolveHerdr();

// The herdr lookup every caller goes through; a test or an embedding
// program may point it elsewhere before serving.
inline std::string (*herdrResolver)() = resolveHerdr;

// Whether the tmux at `path` takes these options, as its version query with
// them tells (`tmux <options> -V`); tmux before 3.2 refuses -T. Blocking.
bool tmuxTakesOptions(const std::string& path, const std::vector<std::string>& options);

// herdr's configuration file: $HERDR_CONFIG_PATH as written, else
// ($XDG_CONFIG_HOME or ~/.config)/herdr/config.toml; "" when no base is known.
std::string herdrConfigPath();

}  // namespace zembu::bridge
