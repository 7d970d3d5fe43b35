/*
 * Finds this user's tmux servers through their socket files, lists what each one runs, and starts
 * new sessions, running the tmux program under a deadline. listTmuxSessions() goes from the folder
 * to its sockets and then to one JSON entry per socket, where a failed run becomes an error text
 * and the other servers are still listed. createTmuxSession() maps tmux's outcome to an HTTP
 * status.
 */
#include "listing/tmux_servers.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdlib>

#include "common/process_run.hpp"
#include "listing/pane_listing.hpp"

namespace zembu::hook {

namespace {

constexpr auto tmuxDeadline = std::chrono::seconds(5);

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// The failures are tested in this order because an exit status says something only about a run
// that started and ended by itself. tmux's error text is merged into the output, so the first line
// of a failed run gives the reason, cut to 200 bytes.
boost::json::value serverEntry(const std::string& tmuxProgram, const std::string& socket) {
    boost::json::object entry{{"socket", socket}};
    SpawnOptions so;
    so.program = tmuxProgram;
    so.args = {"-u", "-S", socket, "list-panes", "-a", "-F", std::string(paneListFormat())};
    so.err = StdioMode::merge;
    ProcessRun run = runProcess(so, std::chrono::duration_cast<std::chrono::milliseconds>(tmuxDeadline));
    if (run.startError) {
        entry["error"] = "cannot run tmux: " + run.startError.message();
    } else if (run.timedOut) {
        entry["error"] = "tmux did not answer within 5 seconds";
    } else if (exitCodeOf(run.status) != 0) {
        std::string why = trimmed(run.output.substr(0, run.output.find('\n')));
        if (why.size() > 200) why.resize(200);
        entry["error"] = why.empty() ? "tmux list-panes failed (" + runEndText(run) + ")" : why;
    } else {
        entry["sessions"] = toJson(parsePaneListing(run.output));
    }
    return entry;
}

}  // namespace

std::string tmuxSocketFolder() {
    // An empty TMUX_TMPDIR counts as unset. Trailing slashes go: "/run/x//" for uid 1000 gives
    // "/run/x/tmux-1000".
    const char* dir = std::getenv("TMUX_TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/tmux-" + std::to_string(::getuid());
}

std::vector<std::string> tmuxSockets(const std::string& folder) {
    std::vector<std::string> out;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is turned away just as a missing folder
    // is: with an empty list, not an error.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return out;
    }
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string path = folder + "/" + e->d_name;
        struct stat s {};
        if (::lstat(path.c_str(), &s) == 0 && S_ISSOCK(s.st_mode) && s.st_uid == ::getuid()) out.push_back(path);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

NewSession createTmuxSession(const std::string& name, const std::string& tmuxProgram) {
    SpawnOptions so;
    so.program = tmuxProgram;
    so.args = {"-u", "new-session", "-d", "-s", name};
    if (const char* home = std::getenv("HOME"); home && *home) so.args.insert(so.args.end(), {"-c", home});
    // A daemon started inside tmux would otherwise make the session on that
    // server ($TMUX names its socket), not on the default one it lists.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // Both names are matched with their "=", so TMUX_TMPDIR stays in the environment and tmux
        // looks in the same folder as tmuxSocketFolder().
        if (!entry.starts_with("TMUX=") && !entry.starts_with("TMUX_PANE=")) env.emplace_back(entry);
    }
    so.env = std::move(env);
    so.in = StdioMode::null;
    so.err = StdioMode::merge;
    ProcessRun run = runProcess(so, std::chrono::duration_cast<std::chrono::milliseconds>(tmuxDeadline));
    if (run.startError) return {502, "cannot run tmux: " + run.startError.message()};
    if (run.timedOut) return {502, "tmux did not answer within 5 seconds"};
    if (exitCodeOf(run.status) == 0) return {201, ""};
    std::string why = trimmed(run.output.substr(0, run.output.find('\n')));
    if (why.size() > 200) why.resize(200);
    // tmux's own wording tells a taken name from the other failures, which the exit status alone
    // does not.
    if (why.starts_with("duplicate session")) return {409, why};
    return {502, why.empty() ? "tmux new-session failed (" + runEndText(run) + ")" : why};
}

boost::json::value listTmuxSessions(const std::string& tmuxProgram) {
    boost::json::array servers;
    // The deadline holds for each server, so three silent ones can take about 15 seconds together.
    for (const auto& socket : tmuxSockets(tmuxSocketFolder())) servers.push_back(serverEntry(tmuxProgram, socket));
    return boost::json::object{{"servers", std::move(servers)}};
}

}  // namespace zembu::hook
