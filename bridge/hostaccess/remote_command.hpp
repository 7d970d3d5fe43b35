#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zembu::bridge {

// `ssh` joins the remote command words with spaces and the remote login
// shell parses the result, so every word is quoted for that shell: a word
// reaches the remote program exactly as written, whatever it holds.

// The word unchanged when it holds only characters no shell treats
// specially, else in single quotes, with each quote and backslash outside
// them as \' and \\: read the same by sh, bash, dash, zsh and fish.
std::string posixShellQuote(std::string_view word);

// The same for cmd.exe: double quotes (a quote inside as \") when needed.
std::string windowsShellQuote(std::string_view word);

// Words that run the resolved multiplexer `path` with `args` on a host
// whose daemon reported `os`.
std::vector<std::string> remoteMuxCommand(std::string_view path, std::string_view os,
                                          const std::vector<std::string>& args);

// Words that run `program` (left to the remote program search) with `args`.
std::vector<std::string> remoteProgramCommand(std::string_view program, const std::vector<std::string>& args);

// Words that run `program` (a path, or a name left to the remote program
// search) with `args`, and with `options` before them where that program
// takes them (`program options -V` succeeds, as tmux's version query does
// once it knows every option). One `sh -c` does the test and the run, so it
// costs no second login; the script holds neither quote nor backslash, so
// sh, bash, dash, zsh and fish read it alike. Options must be plain words
// (letters, digits, - _ . , : / @ +); others are left out.
std::vector<std::string> remoteCommandWithOptions(std::string_view program, const std::vector<std::string>& options,
                                                  const std::vector<std::string>& args);

// A terminal's command for a host's shared connection, where the remote
// terminal starts without a size: sets `cols` x `rows` and sane modes,
// writes OSC remoteTtyMarker + the terminal's name + BEL, then runs the
// program as remoteCommandWithOptions does.
inline constexpr std::string_view remoteTtyMarker = "zembu-tty;";
std::vector<std::string> remoteTerminalCommand(std::string_view program, const std::vector<std::string>& options,
                                               const std::vector<std::string>& args, int cols, int rows);
// Sets the size of the remote terminal `tty` (checked by the caller).
std::vector<std::string> remoteResizeCommand(std::string_view tty, int cols, int rows);

}  // namespace zembu::bridge
