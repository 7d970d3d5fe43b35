// posixShellQuote: a remote shell must read the quoted text as exactly one
// word holding the input. Running a shell per input is too slow here, so
// the output is read back by the rules sh, bash, dash, zsh and fish share for
// the only forms it may take: a plain word, or single-quoted runs holding no
// quote or backslash (fish reads those inside) joined by \' and \\ escapes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "hostaccess/remote_command.hpp"

using namespace zembu::bridge;

namespace {

// Characters no common shell expands or splits on anywhere in a word.
bool plainChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '+' ||
           c == ',' || c == '.' || c == '/' || c == '_' || c == ':' || c == '-';
}

// The word every one of those shells reads from `quoted`, or nullopt when the
// text uses anything beyond plain characters, single quotes without a
// backslash inside, \' and \\ (or is not exactly one word).
std::optional<std::string> readWord(std::string_view quoted) {
    std::string word;
    bool any = false;
    for (std::size_t i = 0; i < quoted.size();) {
        const char c = quoted[i];
        if (c == '\'') {
            const std::size_t close = quoted.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            const std::string_view run = quoted.substr(i + 1, close - i - 1);
            if (run.find('\\') != std::string_view::npos) return std::nullopt;
            word.append(run);
            i = close + 1;
        } else if (c == '\\' && i + 1 < quoted.size() && (quoted[i + 1] == '\'' || quoted[i + 1] == '\\')) {
            word += quoted[i + 1];
            i += 2;
        } else if (plainChar(c)) {
            word += c;
            ++i;
        } else {
            return std::nullopt;
        }
        any = true;
    }
    if (!any) return std::nullopt;
    return word;
}

void checkPosix(std::string_view word) {
    const std::string quoted = posixShellQuote(word);
    const auto back = readWord(quoted);
    FUZZ_CHECK(back && *back == word);
    const bool plain = !word.empty() && quoted == word;
    // Anything else starts quoted or escaped: never a bare '=', '~' or '-' word start.
    if (!plain) FUZZ_CHECK(quoted.size() >= 2 && (quoted.front() == '\'' || quoted.front() == '\\'));
    if (plain)
        for (char c : quoted) FUZZ_CHECK(plainChar(c));
    // A word zsh would expand ('=cmd') or a shell would glob is never left bare.
    if (plain) FUZZ_CHECK(quoted.front() != '=' && quoted.find_first_of("*?[~") == std::string::npos);
}

void checkWindows(std::string_view word) {
    const std::string quoted = windowsShellQuote(word);
    if (quoted == word && !word.empty() && word.front() != '"') {
        FUZZ_CHECK(word.find_first_of(" \t\"&|<>^()!,;=") == std::string_view::npos);
        return;
    }
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    std::string inner;
    const std::string_view body = std::string_view(quoted).substr(1, quoted.size() - 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == '"') {
            inner += '"';
            ++i;
        } else {
            FUZZ_CHECK(body[i] != '"');
            inner += body[i];
        }
    }
    FUZZ_CHECK(inner == word);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    checkPosix(whole);
    checkWindows(whole);

    FuzzedDataProvider in(data, size);
    const std::string path = in.ConsumeRandomLengthString(32);
    std::vector<std::string> args;
    while (in.remaining_bytes() > 0 && args.size() < 8) args.push_back(in.ConsumeRandomLengthString(32));
    const auto words = remoteProgramCommand(path, args);
    FUZZ_CHECK(words.size() == args.size() + 1);
    FUZZ_CHECK(readWord(words[0]) == path);
    for (std::size_t i = 0; i < args.size(); ++i) FUZZ_CHECK(readWord(words[i + 1]) == args[i]);
    const auto mux = remoteMuxCommand(path, "linux", args);
    FUZZ_CHECK(mux == words);
    const auto win = remoteMuxCommand(path, "windows", args);
    FUZZ_CHECK(win.size() == args.size() + 3 && win[0] == "cmd" && win[1] == "/c");
    // Behind sh -c the program and its arguments are sh's parameters, each
    // still one word to the login shell; the script itself is one word too.
    const auto tried = remoteCommandWithOptions(path, {"-T", "RGB"}, args);
    FUZZ_CHECK(tried.size() == args.size() + 4 && tried[0] == "sh" && tried[1] == "-c" && readWord(tried[2]));
    FUZZ_CHECK(std::vector<std::string>(tried.begin() + 3, tried.end()) == words);
    return 0;
}
