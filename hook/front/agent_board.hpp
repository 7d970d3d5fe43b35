#pragma once
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_records.hpp"
#include "exchange/asio_util.hpp"

namespace zembu::hook {

// The agents' records of one daemon, kept in a file so that they outlive a
// restart, and the streams that wait for their changes. Used on the
// daemon's one event-loop thread only.
class AgentBoard {
public:
    // `path`: the saved records ("" keeps them in memory only).
    explicit AgentBoard(std::string path);
    AgentRecords& records() { return records_; }
    const std::string& path() const { return path_; }
    // Saves the records and wakes every waiting stream; the error text, or "".
    std::string changed();
    // A change counter, so a stream can tell whether it has sent the latest.
    std::uint64_t generation() const { return generation_; }
    // The timer a stream waits on; changed() cancels it.
    void watch(const std::shared_ptr<bridge::asio::steady_timer>& t);

private:
    std::string path_;
    AgentRecords records_;
    std::uint64_t generation_ = 0;
    std::vector<std::weak_ptr<bridge::asio::steady_timer>> watchers_;
};

// $XDG_STATE_HOME/dev.zembu.desktop/agents.json when XDG_STATE_HOME is
// absolute, else agents.json beside the daemon's token.
std::string agentRecordsPath();

}  // namespace zembu::hook
