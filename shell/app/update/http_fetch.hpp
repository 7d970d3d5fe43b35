#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace zembu::shell::update {

struct FetchOptions {
    std::size_t maxBytes = 0;
    // The whole request, connection included, must end by then.
    std::chrono::steady_clock::time_point deadline;
    // Called on the fetching thread as bytes arrive; `total` when the server said.
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
    std::string userAgent;
    std::stop_token stop;
};

struct FetchResult {
    enum class Outcome { ok, failed, timedOut, stopped };
    Outcome outcome = Outcome::failed;
    long status = 0;      // the HTTP status when a response came
    std::string body;
    std::string error;    // failed: why (not for a non-2xx status, which only sets `status`)
};

// A GET into memory over http or https, blocking the calling thread. Only
// https redirects are followed. A 2xx status is `ok`; any other status is
// `failed` with `status` set and no error text.
FetchResult httpGet(const std::string& url, const FetchOptions& options);

}  // namespace zembu::shell::update
