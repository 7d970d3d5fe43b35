#pragma once
#include "common/process.hpp"
#include "exchange/asio_util.hpp"

namespace zembu::bridge {

// Completes once `child` has exited and is reaped; returns its wait status.
// The event loop serves every connection on one thread, so a child is never
// waited for with a blocking call: through its pidfd where the kernel gives
// one, otherwise by polling.
asio::awaitable<int> reapChild(Process& child);

}  // namespace zembu::bridge
