#pragma once
#include <string>
#include <vector>

namespace zembu::hook {

// How `zembu-hook agent-event` ends. Never 2: Claude Code takes status 2
// from a hook as "block this tool call".
enum AgentEventStatus : int {
    agentEventSent = 0,
    agentEventMalformed = 3,   // the input is not one JSON object of an event
    agentEventNoDaemon = 4,    // no daemon, or none answered within the bound
    agentEventRefused = 5,     // the daemon answered with an error
    agentEventUsage = 64,
};

// `agent-event [--port N] [JSON]` (the arguments after "agent-event"): one
// event from standard input (or JSON, as Codex's notify passes it) to the
// daemon on 127.0.0.1. Writes nothing on standard output: agent CLIs read a
// hook's output as instructions.
int runAgentEvent(const std::vector<std::string>& args);

}  // namespace zembu::hook
