/*
 * Counts open streams per host and in total under one mutex, so checking a limit and taking a slot
 * are one step.
 */
#include "terminal/stream/stream_pool.hpp"

namespace zembu::bridge {

bool PtyStreamPool::acquire(const std::string& host) {
    std::lock_guard lock(mu_);
    if (total_ >= totalLimit) return false;
    auto it = hosts_.find(host);
    if (it != hosts_.end() && it->second >= hostLimit_) return false;
    ++hosts_[host];
    ++total_;
    return true;
}

void PtyStreamPool::release(const std::string& host) {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(host);
    if (it == hosts_.end() || it->second <= 0) return;
    --total_;
    // Idle hosts leave the map, so it holds at most totalLimit entries.
    if (--it->second == 0) hosts_.erase(it);
}

}  // namespace zembu::bridge
