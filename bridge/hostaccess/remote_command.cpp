#include "hostaccess/remote_command.hpp"

namespace zembu::bridge {

namespace {

// Letters, digits and a few marks that no common shell (sh, bash, zsh, fish)
// expands anywhere in a word. '=' and '%' are left out: zsh expands a word
// that starts with '=', and cmd.exe expands '%'.
bool plainWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '+' ||
           c == ',' || c == '.' || c == '/' || c == '_' || c == ':' || c == '-';
}

bool isPlainWord(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word)
        if (!plainWordChar(c)) return false;
    return true;
}

}  // namespace

std::string posixShellQuote(std::string_view word) {
    if (isPlainWord(word)) return std::string(word);
    if (word.empty()) return "''";
    // fish reads \' and \\ inside single quotes, the POSIX shells and zsh do
    // not; outside quotes all four read them alike. So a quote or backslash
    // never goes inside single quotes: "a\'b" is written 'a'\\\''b'.
    std::string out;
    bool quoted = false;
    for (char c : word) {
        const bool escaped = c == '\'' || c == '\\';
        if (escaped == quoted) {
            out += '\'';
            quoted = !quoted;
        }
        if (escaped) out += '\\';
        out += c;
    }
    if (quoted) out += '\'';
    return out;
}

std::string windowsShellQuote(std::string_view word) {
    // Inside double quotes cmd.exe takes its operators literally; '%' it
    // still expands, which no quoting prevents.
    if (!word.empty() && word.find_first_of(" \t\"&|<>^()!,;=") == std::string_view::npos) return std::string(word);
    std::string out = "\"";
    for (char c : word) {
        if (c == '"') out += "\\\"";
        else out += c;
    }
    out += '"';
    return out;
}

std::vector<std::string> remoteMuxCommand(std::string_view path, std::string_view os,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> words;
    if (os == "windows") {
        words = {"cmd", "/c", windowsShellQuote(path)};
        for (const auto& a : args) words.push_back(windowsShellQuote(a));
        return words;
    }
    words.push_back(posixShellQuote(path));
    for (const auto& a : args) words.push_back(posixShellQuote(a));
    return words;
}

std::vector<std::string> remoteProgramCommand(std::string_view program, const std::vector<std::string>& args) {
    std::vector<std::string> words{posixShellQuote(program)};
    for (const auto& a : args) words.push_back(posixShellQuote(a));
    return words;
}

namespace {

// "$0" is the program, "$@" its arguments: sh's own parameters, never
// parsed again, so they need no quoting beyond the login shell's.
std::vector<std::string> shScript(const std::string& script, std::string_view program,
                                  const std::vector<std::string>& args) {
    std::vector<std::string> words{"sh", "-c", posixShellQuote(script), posixShellQuote(program)};
    for (const auto& a : args) words.push_back(posixShellQuote(a));
    return words;
}

std::string plainOptions(const std::vector<std::string>& options) {
    std::string given;
    for (const auto& o : options)
        if (isPlainWord(o)) given += o + " ";
    return given;
}

std::string execWithOptions(const std::string& given) {
    if (given.empty()) return "exec \"$0\" \"$@\"";
    return "if \"$0\" " + given + "-V >/dev/null 2>&1; then exec \"$0\" " + given + "\"$@\"; fi; exec \"$0\" \"$@\"";
}

}  // namespace

std::vector<std::string> remoteCommandWithOptions(std::string_view program, const std::vector<std::string>& options,
                                                  const std::vector<std::string>& args) {
    const std::string given = plainOptions(options);
    if (given.empty()) return remoteProgramCommand(program, args);
    return shScript(execWithOptions(given), program, args);
}

std::vector<std::string> remoteTerminalCommand(std::string_view program, const std::vector<std::string>& options,
                                               const std::vector<std::string>& args, int cols, int rows) {
    // The terminal ssh made there has no size and no modes (ours is a
    // socket): set both, then name it so that later sizes can be set.
    const std::string script = "stty sane rows " + std::to_string(rows) + " cols " + std::to_string(cols) +
                               " 2>/dev/null; printf \"\\033]" + std::string(remoteTtyMarker) +
                               "%s\\007\" \"$(tty)\"; " + execWithOptions(plainOptions(options));
    return shScript(script, program, args);
}

std::vector<std::string> remoteResizeCommand(std::string_view tty, int cols, int rows) {
    return {"stty", "-F", posixShellQuote(tty), "rows", std::to_string(rows), "cols", std::to_string(cols)};
}

}  // namespace zembu::bridge
