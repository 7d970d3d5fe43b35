/*
 * Finds the local tmux and herdr binaries and herdr's configuration file from environment
 * variables, file checks and a trial run. resolveHerdr ties the lookup together: the path named by
 * the environment wins, then the known install places, then a search for the name. Nothing is
 * cached, so each call sees the environment and the disk as they are at that moment.
 */
#include "hostaccess/mux_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/process.hpp"
#include "common/process_run.hpp"
#include "common/text.hpp"

namespace zembu::bridge {

namespace fs = std::filesystem;

namespace {

// getenv gives null for an unset variable; here unset and empty both become "", so callers test
// only for empty.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string{};
}

std::string trimmedEnv(const char* name) { return std::string(trimSpace(env(name))); }

std::string joined(const std::string& base, std::initializer_list<const char*> parts) {
    fs::path p(base);
    for (const char* part : parts) p /= part;
    return p.string();
}

}  // namespace

std::string resolveMuxBinaryPath(const std::string& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return ec ? path : real.string();
}

bool executableFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string firstExecutable(const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
        struct stat st {};
        // stat follows links, so a link to a program counts. A directory can carry the execute bit
        // too, which is why S_ISREG is tested before access.
        if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0) return c;
    }
    return {};
}

std::vector<std::string> herdrBinCandidates() {
    std::vector<std::string> out;
    const std::string installDir = trimmedEnv("HERDR_INSTALL_DIR");
    const std::string herdrHome = trimmedEnv("HERDR_HOME");
    const std::string home = trimmedEnv("HOME");
    if (!installDir.empty()) out.push_back(joined(installDir, {"herdr"}));
    // HERDR_HOME replaces ~/.herdr and is not tried beside it: with HERDR_HOME=/opt/h and
    // HOME=/home/u the candidate is /opt/h/packages/standalone/current/herdr. With neither set,
    // base stays empty and no relative path is made.
    std::string base = !herdrHome.empty() ? herdrHome : home.empty() ? std::string{} : joined(home, {".herdr"});
    if (!base.empty()) out.push_back(joined(base, {"packages", "standalone", "current", "herdr"}));
    if (!home.empty()) out.push_back(joined(home, {".local", "bin", "herdr"}));
    return out;
}

std::string resolveHerdr() {
    // A chosen path that names no file is passed over silently and the search goes on.
    if (std::string chosen = trimmedEnv("ZEMBU_HERDR_PATH"); executableFile(chosen)) return chosen;
    if (std::string found = firstExecutable(herdrBinCandidates()); !found.empty()) return found;
    return findExecutable("herdr");
}

bool tmuxTakesOptions(const std::string& path, const std::vector<std::string>& options) {
    SpawnOptions o{.program = path, .args = options};
    o.args.push_back("-V");
    o.err = StdioMode::null;
    // A tmux that hangs counts as refusing the options once five seconds have passed.
    const ProcessRun run = runProcess(std::move(o), std::chrono::seconds(5));
    return !run.startError && !run.timedOut && exitCodeOf(run.status) == 0;
}

std::string herdrConfigPath() {
    if (std::string p = env("HERDR_CONFIG_PATH"); !p.empty()) return p;
    std::string base = env("XDG_CONFIG_HOME");
    if (base.empty()) {
        std::string home = env("HOME");
        if (home.empty()) return {};
        base = joined(home, {".config"});
    }
    return joined(base, {"herdr", "config.toml"});
}

}  // namespace zembu::bridge
