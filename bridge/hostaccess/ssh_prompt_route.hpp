#pragma once
#include "exchange/exchange.hpp"
#include "hostaccess/ssh_prompts.hpp"

namespace zembu::bridge {

// WebSocket "/v1/prompts": the page's end of the ssh prompts. The bridge
// sends {"type":"prompt",id,host,kind,text} and {"type":"gone",id,reason};
// the page answers {"type":"answer",id,value} or {"type":"cancel",id}.
// While one is open, ssh's prompts wait for it instead of failing.
asio::awaitable<void> handleSshPrompts(Exchange& ex, SshPromptBroker& broker);

}  // namespace zembu::bridge
