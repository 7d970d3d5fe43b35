#pragma once
#include <map>
#include <mutex>
#include <string>

namespace zembu::bridge {

// Limits open terminal streams of every mode: 4 per host, 36 in all. The
// host key is the target exactly as the client wrote it.
class PtyStreamPool {
public:
    static constexpr int perHostLimit = 4;
    static constexpr int totalLimit = 36;

    // `hostLimit`: streams per host; a daemon serving one machine lets that
    // machine have them all.
    explicit PtyStreamPool(int hostLimit = perHostLimit) : hostLimit_(hostLimit) {}

    bool acquire(const std::string& host);
    // Gives one slot back; a host with no open stream is left alone.
    void release(const std::string& host);

private:
    std::mutex mu_;
    const int hostLimit_;
    std::map<std::string, int> hosts_;
    int total_ = 0;
};

// One acquired slot, given back when the holder is destroyed.
class PtyStreamSlot {
public:
    PtyStreamSlot(PtyStreamPool& pool, std::string host) : pool_(&pool), host_(std::move(host)) {}
    PtyStreamSlot(const PtyStreamSlot&) = delete;
    PtyStreamSlot& operator=(const PtyStreamSlot&) = delete;
    ~PtyStreamSlot() { pool_->release(host_); }

private:
    PtyStreamPool* pool_;
    std::string host_;
};

}  // namespace zembu::bridge
