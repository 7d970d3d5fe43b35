/*
 * Helpers for tests that touch real files and processes: a folder that deletes itself, a file read
 * as lines, scripts that can be run, and checks on whether a process has ended. Those checks
 * neither wait for the child nor reap it, so they can be polled.
 */
#pragma once
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/testing/files.hpp"
#include "tools/testing/wait.hpp"

namespace zembu::shell::testing {

// A fresh folder removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X's in place, so it needs a writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "zembu-app-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // With an error_code a failed removal doesn't throw, which in a destructor would end the
        // program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

using zembu::testing::readFile;

inline std::vector<std::string> readLines(const std::filesystem::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(p));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline void writeExecutable(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    // A newly written file isn't executable; this sets its mode to 0750.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec);
}

using zembu::testing::waitUntil;

// Signal 0 sends nothing and only checks the pid. EPERM means the process exists under another
// user, so ESRCH alone counts as gone.
inline bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The process has exited (a zombie not yet reaped counts as exited).
inline bool processExited(pid_t pid) {
    if (processGone(pid)) return true;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may hold spaces or ')' itself, so the state
    // letter is found from the last one: in "42 (a) b) Z 1" it is two characters further on.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace zembu::shell::testing
