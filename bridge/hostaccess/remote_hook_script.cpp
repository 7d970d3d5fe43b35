/*
 * Builds the command lines that start, install or survey a host's zembu-hook, and reads back what
 * they print. The start and survey scripts run behind findHook, which leaves the program's path in
 * h; the install script stands alone and takes the program on standard input. shScript turns a
 * script and its parameters into words for the remote login shell. parseRemoteHookReport matches
 * the marker words the scripts echo, so a marker changed in a script must change in the parser
 * too.
 */
#include "hostaccess/remote_hook_script.hpp"

#include "common/duration_text.hpp"
#include "common/text.hpp"
#include "hostaccess/remote_command.hpp"

namespace zembu::bridge {

namespace {

// Sets h to the zembu-hook the host would run, or to nothing.
constexpr std::string_view findHook =
    "h=\n"
    "if [ -x \"$HOME/.local/bin/zembu-hook\" ]; then h=$HOME/.local/bin/zembu-hook\n"
    "else h=$(command -v zembu-hook 2>/dev/null) || h=\n"
    "fi\n"
    "echo \"zembu-hook-platform: $(uname -sm 2>/dev/null)\"\n";

// $1: port, $2: idle time. The log is the user's own (never a shared
// folder such as /tmp, where another user could have planted it).
constexpr std::string_view startScript =
    "p=$1 i=$2\n"
    "if [ -z \"$h\" ]; then echo zembu-hook-missing; exit 0; fi\n"
    "echo \"zembu-hook-path: $h\"\n"
    "d=${XDG_STATE_HOME:-$HOME/.local/state}/dev.zembu.desktop\n"
    "log=$d/zembu-hook-$p.log\n"
    "if ! mkdir -p \"$d\" || ! touch \"$log\"; then echo \"zembu-hook-failed: cannot write $log\"; exit 0; fi\n"
    "echo \"zembu-hook-log: $log\"\n"
    "n=$(wc -c <\"$log\" | tr -d ' ')\n"
    "if [ \"$n\" -gt 1048576 ]; then mv -f \"$log\" \"$log.1\"; : >\"$log\"; n=0; fi\n"
    "set -- serve\n"
    "[ \"$p\" = 24543 ] || set -- \"$@\" --port \"$p\"\n"
    "if \"$h\" help 2>/dev/null | grep -q -- --exit-when-idle; then set -- \"$@\" --exit-when-idle \"$i\"; fi\n"
    "s=\n"
    "if command -v setsid >/dev/null 2>&1; then s=setsid; fi\n"
    // Not a job-control shell, so the job is no group leader and setsid
    // runs it in a session of its own without forking: $! stays its pid.
    "$s nohup \"$h\" \"$@\" </dev/null >>\"$log\" 2>&1 &\n"
    "w=$!\n"
    "k=0\n"
    "while [ \"$k\" -lt 100 ]; do\n"
    "  if tail -c +\"$((n + 1))\" \"$log\" | grep -q 'zembu-hook listening on'; then echo zembu-hook-started; exit 0; fi\n"
    "  kill -0 \"$w\" 2>/dev/null || break\n"
    "  if sleep 0.1 2>/dev/null; then k=$((k + 1)); else sleep 1; k=$((k + 10)); fi\n"
    "done\n"
    "if tail -c +\"$((n + 1))\" \"$log\" | grep -q 'zembu-hook listening on'; then echo zembu-hook-started; exit 0; fi\n"
    "echo zembu-hook-failed:\n"
    "tail -c +\"$((n + 1))\" \"$log\" | tail -n 5\n";

// $1: size in bytes, $2: SHA-256 in hex.
constexpr std::string_view installScript =
    "d=$HOME/.local/bin\n"
    "t=$d/.zembu-hook.$$\n"
    "fail() { echo \"zembu-hook-install-failed: $*\"; exit 1; }\n"
    "mkdir -p \"$d\" || fail cannot make \"$d\"\n"
    "trap 'rm -f \"$t\"' EXIT\n"
    "trap 'exit 1' HUP INT TERM\n"
    "cat >\"$t\" || fail cannot write \"$t\"\n"
    "s=$(wc -c <\"$t\" | tr -d ' ')\n"
    "[ \"$s\" = \"$1\" ] || fail \"$s of $1 bytes arrived\"\n"
    "if command -v sha256sum >/dev/null 2>&1; then\n"
    "  c=$(sha256sum <\"$t\" | cut -d ' ' -f 1)\n"
    "  [ \"$c\" = \"$2\" ] || fail \"the copy differs from the original (SHA-256 $c)\"\n"
    "fi\n"
    "chmod 0755 \"$t\" || fail cannot make \"$t\" executable\n"
    "v=$(\"$t\" version 2>&1 | head -n 1)\n"
    "case $v in 'zembu-hook '*) ;; *) fail \"the copy does not run there: $v\";; esac\n"
    "mv -f \"$t\" \"$d/zembu-hook\" || fail cannot replace \"$d/zembu-hook\"\n"
    "echo \"zembu-hook-installed: $d/zembu-hook\"\n"
    "echo \"zembu-hook-version: $v\"\n";

// Needs h from findHook. With h empty it prints nothing, so the report has a platform but no path
// or version. It prints no outcome line either, which leaves a survey's outcome at unknown.
constexpr std::string_view surveyScript =
    "if [ -n \"$h\" ]; then\n"
    "  echo \"zembu-hook-path: $h\"\n"
    "  echo \"zembu-hook-version: $(\"$h\" version 2>&1 | head -n 1)\"\n"
    "fi\n";

// The login shell splits the command once before sh sees it, so the script and each parameter are
// quoted to arrive as one word apiece. The parameters follow the "$0" word and become $1, $2 in
// the order given.
std::vector<std::string> shScript(std::string_view script, const std::vector<std::string>& params) {
    // "$0" names the script in sh's own messages.
    std::vector<std::string> words{"sh", "-c", posixShellQuote(script), "zembu-hook-setup"};
    for (const auto& p : params) words.push_back(posixShellQuote(p));
    return words;
}

}  // namespace

// The order must match startScript: port as $1, idle time as $2. Port 24543 gives plain `serve`,
// while 24600 gives `serve --port 24600`.
std::vector<std::string> remoteHookStartCommand(int port, std::chrono::seconds idle) {
    return shScript(std::string(findHook) + std::string(startScript), {std::to_string(port), durationText(idle)});
}

// installScript compares both values as text, so the size must be plain decimal and the hash
// lowercase hex, as sha256sum prints it. A failed check exits with 1 after its message, unlike a
// failed start, which exits with 0.
std::vector<std::string> remoteHookInstallCommand(std::uint64_t size, std::string_view sha256) {
    return shScript(installScript, {std::to_string(size), std::string(sha256)});
}

std::vector<std::string> remoteHookSurveyCommand() {
    return shScript(std::string(findHook) + std::string(surveyScript), {});
}

// Goes through the output line by line and skips lines without a known marker, such as a login
// greeting. Empty output gives an empty report with outcome unknown.
RemoteHookReport parseRemoteHookReport(std::string_view output) {
    RemoteHookReport r;
    // The last outcome line counts; a failure's detail goes with it.
    std::string tail;
    bool inTail = false;
    while (!output.empty()) {
        const auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop for
        // ever.
        output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
        // A terminal on the way may end lines with "\r\n"; the whole-line comparisons below would
        // miss with the '\r' left on.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Stores the trimmed rest of a line that starts with key: "zembu-hook-path: /a/b" puts
        // "/a/b" in r.path. Without a match it leaves the target untouched, so the tests below can
        // be chained.
        auto value = [&](std::string_view key, std::string& into) {
            if (!line.starts_with(key)) return false;
            into = std::string(trimSpace(line.substr(key.size())));
            return true;
        };
        // Comes before the marker tests, so a daemon's log line that looks like a marker is kept
        // as text and cannot change the outcome.
        if (inTail) {
            tail += std::string(line) + "\n";
        } else if (value("zembu-hook-platform:", r.platform) || value("zembu-hook-path:", r.path) ||
                   value("zembu-hook-version:", r.versionLine) || value("zembu-hook-log:", r.log)) {
        } else if (line == "zembu-hook-missing") {
            r.outcome = RemoteHookReport::Outcome::missing;
            r.detail.clear();
        } else if (line == "zembu-hook-started") {
            r.outcome = RemoteHookReport::Outcome::started;
            r.detail.clear();
        } else if (value("zembu-hook-installed:", r.path)) {
            r.outcome = RemoteHookReport::Outcome::installed;
            r.detail.clear();
        } else if (value("zembu-hook-install-failed:", r.detail)) {
            r.outcome = RemoteHookReport::Outcome::failed;
        } else if (line.starts_with("zembu-hook-failed:")) {
            r.outcome = RemoteHookReport::Outcome::failed;
            // 18 is the length of "zembu-hook-failed:". With a reason on the same line, as in
            // "cannot write" and the log's name, that is the whole detail; a bare marker means the
            // log's last lines follow.
            r.detail = std::string(trimSpace(line.substr(18)));
            // What follows is the daemon's own output.
            inTail = r.detail.empty();
        }
    }
    if (inTail) r.detail = std::string(trimSpace(tail));
    return r;
}

}  // namespace zembu::bridge
