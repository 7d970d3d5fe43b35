/*
 * Keeps a test's tmux servers apart from the user's own. The constructor makes a temporary folder,
 * run() addresses a socket inside it and remembers the server's name, and the destructor uses
 * those names to kill the servers before it deletes the folder.
 */
#include "tools/testing/private_tmux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace zembu::testing {

PrivateTmux::PrivateTmux() {
    char tmpl[] = "/tmp/private-tmux-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a private tmux folder");
    tmpdir_ = tmpl;
    // tmux refuses a socket folder that others may enter.
    folder_ = tmpdir_ + "/tmux-" + std::to_string(::getuid());
    if (::mkdir(folder_.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + folder_);
}

PrivateTmux::~PrivateTmux() {
    // run() works on used_ itself, so the loop walks a copy. The sockets must still exist here, as
    // kill-server reaches each server through its own.
    for (const auto& name : std::vector<std::string>(used_)) run({"kill-server"}, name);
    std::error_code ignored;
    std::filesystem::remove_all(tmpdir_, ignored);
}

std::string PrivateTmux::socket(const std::string& name) const { return folder_ + "/" + name; }

ProcessRun PrivateTmux::run(std::vector<std::string> args, const std::string& name) {
    if (std::find(used_.begin(), used_.end(), name) == used_.end()) used_.push_back(name);
    SpawnOptions so;
    so.program = "tmux";
    so.args = {"-f", "/dev/null", "-S", socket(name)};
    so.args.insert(so.args.end(), args.begin(), args.end());
    so.err = StdioMode::merge;
    return runProcess(so, std::chrono::seconds(10));
}

}  // namespace zembu::testing
