/*
 * Loads the agents' records from their JSON file at construction and, after each change, wakes the
 * waiting streams and writes the file anew. Callers alter the records through the board first and
 * then call changed(), which raises the counter before it cancels a timer, so a woken stream sees
 * the new count.
 */
#include "front/agent_board.hpp"

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/atomic_file.hpp"
#include "common/hook_token.hpp"
#include "common/whole_file.hpp"

namespace zembu::hook {

AgentBoard::AgentBoard(std::string path) : path_(std::move(path)) {
    if (path_.empty()) return;
    auto text = readWholeFile(path_, {.maxBytes = 8 << 20, .nonBlocking = true});
    // A read error or text that does not parse leaves the records empty, and the constructor still
    // succeeds.
    if (text.error) return;
    boost::system::error_code ec;
    auto v = boost::json::parse(text.bytes, ec);
    if (!ec) records_ = AgentRecords::fromJson(v);
}

std::string AgentBoard::changed() {
    ++generation_;
    for (auto& w : watchers_)
        if (auto t = w.lock()) t->cancel();
    // Streams do not unregister: a timer ends with its stream, and its dead entry is swept out at
    // the next change.
    std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
    if (path_.empty()) return {};
    const auto dir = std::filesystem::path(path_).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    // A lost record of activity costs little; a disk flush on every event
    // would hold up the daemon's loop.
    if (int e = writeFileAtomically(path_, boost::json::serialize(records_.toJson()), 0600, Survives::processCrash))
        return path_ + ": " + std::strerror(e);
    return {};
}

void AgentBoard::watch(const std::shared_ptr<bridge::asio::steady_timer>& t) { watchers_.push_back(t); }

std::string agentRecordsPath() {
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && s[0] == '/')
        return std::string(s) + "/dev.zembu.desktop/agents.json";
    const std::string token = hookTokenPath();
    if (token.empty()) return {};
    return (std::filesystem::path(token).parent_path() / "agents.json").string();
}

}  // namespace zembu::hook
