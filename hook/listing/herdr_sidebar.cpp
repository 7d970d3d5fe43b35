#include "listing/herdr_sidebar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/process_run.hpp"
#include "common/text.hpp"
#include "common/whole_file.hpp"
#include "hostaccess/herdr_config.hpp"
#include "hostaccess/mux_lookup.hpp"
#include "terminal/protocol/mux_client_env.hpp"

namespace zembu::hook {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds editDeadline{15};
constexpr std::string_view serverNotRunning = R"("code":"server_not_running")";

// One edit at a time in the whole process, from herdr's check to its reload:
// two edits interleaved could each check a file the other then rewrites.
std::mutex& editLock() {
    static std::mutex lock;
    return lock;
}

// errno texts as the remote daemon words them (Go): "permission denied".
std::string errnoText(int err) {
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string pathError(std::string_view op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + errnoText(err);
}

// A text in double quotes with backslash escapes, as Go's %q writes it.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

struct HerdrRun {
    std::string output;  // standard output and error together, trimmed
    std::string error;   // empty on success
};

std::chrono::milliseconds timeLeft(Clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(1));
}

HerdrRun runHerdr(const std::string& herdr, std::vector<std::string> args, Clock::time_point deadline) {
    SpawnOptions o;
    o.program = herdr;
    o.args = std::move(args);
    o.env = bridge::muxClientEnv();
    o.in = StdioMode::null;
    o.err = StdioMode::merge;
    ProcessRun run = runProcess(std::move(o), timeLeft(deadline));
    if (run.startError) return {"", "fork/exec " + herdr + ": " + errnoText(run.startError.value())};
    return {std::string(trimSpace(run.output)), runEndText(run)};
}

// The file's bytes; a missing file reads as empty.
std::string readConfig(const std::string& path, std::string& content) {
    FileBytes read = readWholeFile(path);
    if (read.openFailed) return read.error == ENOENT ? std::string{} : pathError("open", path, read.error);
    if (read.error != 0) return pathError("read", path, read.error);
    content.append(read.bytes);
    return {};
}

// The directory and its missing parents, each made with mode 0700.
std::string makeDirs(const fs::path& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::string{} : pathError("mkdir", dir, ENOTDIR);
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (std::string err = makeDirs(dir.parent_path()); !err.empty()) return err;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return pathError("mkdir", dir, errno);
    return {};
}

// Replaces the file whole. herdr may read its configuration at any moment
// and the machine may stop at any moment, so the new bytes go to a temporary
// file in the same directory, reach the disk, and are renamed over the old
// file: readers and crashes see the old file or the new one, never half of
// one. A configuration that is a link (dotfiles kept elsewhere) is written
// where it points, so the link stays. A new file gets mode 0600; an existing
// one keeps its mode.
std::string writeConfig(const std::string& path, std::string_view content) {
    if (std::string err = makeDirs(fs::path(path).parent_path()); !err.empty()) return err;
    fs::path target(path);
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        fs::path real = fs::canonical(target, ec);
        if (!ec) target = real;
    }
    mode_t mode = 0600;
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;

    if (int err = writeFileAtomically(target.string(), content, mode); err != 0) return pathError("write", path, err);
    return {};
}

}  // namespace

std::string applyHerdrSidebar(const std::string& herdrPath, std::string_view mode, std::string_view session) {
    if (mode != "hidden" && mode != "compact") return "invalid sidebar mode " + quoted(mode);
    const std::string path = bridge::herdrConfigPath();
    if (path.empty()) return "herdr config path unresolved";

    std::lock_guard lock(editLock());
    const auto deadline = Clock::now() + editDeadline;
    HerdrRun check = runHerdr(herdrPath, {"config", "check"}, deadline);
    if (!check.error.empty()) return "herdr config check failed: " + check.output + " (" + check.error + ")";

    std::string old;
    if (std::string err = readConfig(path, old); !err.empty()) return err;
    std::string updated = bridge::setHerdrSidebarMode(old, mode);
    if (updated != old) {
        if (std::string err = writeConfig(path, updated); !err.empty()) return err;
    }

    std::vector<std::string> args;
    if (!session.empty()) args = {"--session", std::string(session)};
    args.insert(args.end(), {"server", "reload-config"});
    HerdrRun reload = runHerdr(herdrPath, std::move(args), deadline);
    if (reload.error.empty() || reload.output.find(serverNotRunning) != std::string::npos) return {};
    return "herdr reload-config failed: " + reload.output + " (" + reload.error + ")";
}

}  // namespace zembu::hook
