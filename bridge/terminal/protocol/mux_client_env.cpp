/*
 * Prepares environment lists for multiplexer clients by dropping entries by name prefix, and adds
 * a UTF-8 character type where no locale is set.
 */
#include "terminal/protocol/mux_client_env.hpp"

#include <string>
#include <string_view>

extern char** environ;

namespace zembu::bridge {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool keptForMuxClient(std::string_view entry) {
    // The prefixes carry no '=', so TMUX_PANE goes as well as TMUX itself.
    if (startsWith(entry, "TMUX") || startsWith(entry, "ZELLIJ")) return false;
    // The '=' makes this an exact name: HERDR_CONFIG_PATH stays, while a longer name that begins
    // with it is dropped.
    if (startsWith(entry, "HERDR_")) return startsWith(entry, "HERDR_CONFIG_PATH=");
    return true;
}

bool blank(std::string_view v) {
    for (char c : v)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
    return true;
}

}  // namespace

std::vector<std::string> muxClientEnv(const std::vector<std::string>& environment) {
    std::vector<std::string> out;
    out.reserve(environment.size());
    for (const auto& e : environment)
        if (keptForMuxClient(e)) out.push_back(e);
    return out;
}

std::vector<std::string> muxClientEnv() {
    std::vector<std::string> all;
    for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
    return muxClientEnv(all);
}

std::vector<std::string> withUtf8Locale(std::vector<std::string> environment) {
    for (const auto& e : environment) {
        for (std::string_view prefix : {"LC_ALL=", "LC_CTYPE=", "LANG="}) {
            // An empty or blank value counts as unset, so "LANG=" alone still gets the addition,
            // whereas "LANG=C" returns the list unchanged.
            if (startsWith(e, prefix) && !blank(std::string_view(e).substr(prefix.size()))) return environment;
        }
    }
    static const std::string utf8Ctype = "LC_CTYPE=C.UTF-8";
    environment.push_back(utf8Ctype);
    return environment;
}

}  // namespace zembu::bridge
