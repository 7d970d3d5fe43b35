#pragma once
#include <map>
#include <mutex>
#include <string>

namespace zembu::bridge {

// Limits open terminal streams: 4 per host, 36 in all.
class PtyStreamPool {
public:
    static constexpr int perHostLimit = 4;
    static constexpr int totalLimit = 36;

    bool acquire(const std::string& host);
    void release(const std::string& host);

private:
    std::mutex mu_;
    std::map<std::string, int> hosts_;
    int total_ = 0;
};

}  // namespace zembu::bridge
