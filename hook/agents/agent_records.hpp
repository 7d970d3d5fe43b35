#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembu::hook {

// What an agent is doing, as its last event tells.
enum class AgentState { working, waiting, done, failed };
std::string_view agentStateName(AgentState s);

// One event as `zembu-hook agent-event` delivers it: the agent CLI's own
// object under "event", with where it ran beside it.
struct AgentEvent {
    std::string sessionId, eventName, title, prompt, message, toolName;
    std::string pane, tmuxSocket, tmuxSession, tmuxWindow, cwd;
    std::int64_t agentPid = 0;
    boost::json::object raw;  // the fields not read above, bounded
};

// Decodes a delivery; the error says why it is not one.
std::optional<AgentEvent> decodeAgentEvent(const boost::json::value& v, std::string& error);
// The state an event name leads to; none for a name that tells nothing (the state stays).
std::optional<AgentState> stateForEvent(std::string_view eventName);

struct AgentRecord {
    std::string id;
    AgentState state = AgentState::working;
    std::string title, lastMessage, lastEvent, toolName;
    std::string pane, tmuxSocket, tmuxSession, tmuxWindow, cwd;
    std::int64_t agentPid = 0;
    std::int64_t firstSeen = 0, lastSeen = 0;  // Unix milliseconds
    std::int64_t events = 0;
    boost::json::object raw;
};

// The agents of this machine, one record each, bounded in number and size.
class AgentRecords {
public:
    static constexpr std::size_t maxAgents = 200;

    // Records `e` at `nowMs`; the key is its session id, else its pane, else
    // its agent's pid. Returns the record's id, or nullopt when it has none.
    std::optional<std::string> apply(const AgentEvent& e, std::int64_t nowMs);
    bool forget(std::string_view id);
    // Waiting for you first, then the most recent activity first.
    std::vector<const AgentRecord*> ordered() const;
    const AgentRecord* find(std::string_view id) const;
    std::size_t size() const { return records_.size(); }

    boost::json::value toJson() const;
    // Records from a saved file; unreadable entries are skipped, bounds applied.
    static AgentRecords fromJson(const boost::json::value& v);

private:
    void trim();
    std::vector<AgentRecord> records_;
};

boost::json::value toJson(const AgentRecord& r);

}  // namespace zembu::hook
