#pragma once
#include "exchange/exchange.hpp"
#include "front/agent_board.hpp"

namespace zembu::hook {

// POST /v1/agents/events: one event as `zembu-hook agent-event` sends it.
bridge::asio::awaitable<void> handleAgentEvent(bridge::Exchange& ex, AgentBoard& board);
// GET /v1/agents: the records, waiting for you first, then newest activity first.
bridge::asio::awaitable<void> handleAgentList(bridge::Exchange& ex, AgentBoard& board);
// GET /v1/agents/stream: text/event-stream, the list at once and again after each change.
bridge::asio::awaitable<void> handleAgentStream(bridge::Exchange& ex, AgentBoard& board);
// POST or DELETE /v1/agents/forget?id=ID: drops one record.
bridge::asio::awaitable<void> handleAgentForget(bridge::Exchange& ex, AgentBoard& board);

}  // namespace zembu::hook
