#include "hostaccess/host_registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/collected_run.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "hostaccess/ssh_target.hpp"
#include "hostaccess/ssh_transport.hpp"

namespace zembu::bridge {

namespace {

// OpenSSH binds a control socket at the path plus 17 more bytes before
// renaming it, and a Unix socket path holds at most 107 bytes; "/" and the
// 40-byte %C hash take the rest. A longer directory fails every shared connection.
constexpr std::size_t maxSharedControlDir = 49;
constexpr std::size_t maxCreatedControlDir = 58;

bool usableControlDir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void makeDirs(const std::string& dir) {
    std::error_code ec;
    std::filesystem::path p(dir);
    std::filesystem::path cur;
    for (auto& part : p) {
        cur /= part;
        if (cur == cur.root_path()) continue;
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

std::string chooseControlDir(const std::string& option) {
    std::vector<std::string> candidates;
    if (!option.empty()) {
        candidates.push_back(option);
    } else {
        if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) candidates.push_back(std::string(rt) + "/zembu-ssh");
        candidates.push_back("/tmp/zembu-ssh-" + std::to_string(::getuid()));
    }
    for (auto& c : candidates) {
        if (c.size() > maxCreatedControlDir) continue;
        makeDirs(c);
        if (c.size() <= maxSharedControlDir && usableControlDir(c)) return c;
    }
    return {};
}

HostEntry::HostEntry(std::string name, std::string controlDir, std::string gateway)
    : name_(std::move(name)), controlDir_(std::move(controlDir)), gateway_(std::move(gateway)) {
    transport_ = std::make_unique<SshTransport>(*this);
}

HostEntry::~HostEntry() = default;

std::string HostEntry::lastError() const {
    std::lock_guard lock(mu_);
    return lastError_;
}

void HostEntry::setLastError(std::string e) {
    std::lock_guard lock(mu_);
    lastError_ = std::move(e);
}

HostRegistry::HostRegistry(std::string controlDirOption) : controlDir_(chooseControlDir(controlDirOption)) {}

HostRegistry::HostRegistry(Exact, std::string controlDir) : controlDir_(std::move(controlDir)) {}

std::shared_ptr<HostEntry> HostRegistry::entry(std::string_view target) {
    if (!validSshTarget(target)) return nullptr;
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(target));
    if (it != entries_.end()) return it->second;
    auto entry = std::make_shared<HostEntry>(std::string(target), controlDir_, *gatewayAddrFor(target));
    if (closing_) entry->beginClosing();
    entries_.emplace(std::string(target), entry);
    return entry;
}

void HostRegistry::close(std::chrono::milliseconds deadline) {
    std::vector<std::shared_ptr<HostEntry>> entries;
    {
        std::lock_guard lock(mu_);
        closing_ = true;
        for (auto& [_, entry] : entries_) {
            entry->beginClosing();
            entries.push_back(entry);
        }
    }
    std::vector<std::thread> runs;
    for (auto& entry : entries) {
        if (entry->controlDir().empty()) continue;
        runs.emplace_back([entry, deadline] { runSsh(entry->name(), entry->controlDir(), {"-O", "exit"}, deadline); });
    }
    for (auto& t : runs) t.join();
}

std::string sshStartError(const std::error_code& ec) {
    if (ec == std::errc::no_such_file_or_directory) return "exec: \"ssh\": executable file not found in $PATH";
    return "fork/exec ssh: " + ec.message();
}

SshRun runSsh(const std::string& target, const std::string& controlDir, const std::vector<std::string>& extra,
              std::chrono::milliseconds deadline) {
    SpawnOptions o;
    o.program = "ssh";
    o.args = sshArgs(target, controlDir, extra);
    o.in = StdioMode::null;
    o.err = StdioMode::merge;
    auto run = runCollected(std::move(o), std::chrono::steady_clock::now() + deadline);
    if (run.startError) return {"", sshStartError(run.startError)};
    return {std::string(trimSpace(run.output)), runEndText(run)};
}

}  // namespace zembu::bridge
