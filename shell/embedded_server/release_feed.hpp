#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/or_error.hpp"

namespace zembu::shell {

// One release manifest with its one-hour cache. The bytes are passed through
// unread.
class ReleaseFeed {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReleaseFeed(std::string url, std::function<Clock::time_point()> now = Clock::now);

    const std::string& url() const { return url_; }

    // The cached bytes while fewer than 3600 whole seconds have passed since they were fetched.
    std::optional<std::string> fresh() const;
    void store(std::string bytes);

private:
    struct Entry {
        Clock::time_point fetchedAt;
        std::string bytes;
    };
    std::string url_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::optional<Entry> entry_;
};

bool isFresh(ReleaseFeed::Clock::time_point fetchedAt, ReleaseFeed::Clock::time_point now);

// The two manifests the server passes on.
struct FeedSources {
    std::string desktop;
    std::string hook;
};

// The manifests of a release feed at `base` (the maker's service or a
// mirror of it): "/desktop/latest/manifest.json" and
// "/hook/latest/manifest.json" under its path. Only an http or https URL
// with a host and without query or fragment is taken; otherwise the reason.
OrError<FeedSources> feedSourcesUnder(std::string_view base);

// Runs `curl -fsSL --max-time 10 <url>` and waits for it (why curl: see
// embedded_server.hpp): its standard output, or why it failed. Blocking.
OrError<std::string> fetchWithCurl(const std::string& url);

// Answers one request for `feed`: from the cache while fresh, otherwise by a
// fetch on `blocking` so the server thread keeps serving. Returns the
// answer's write failure.
boost::asio::awaitable<boost::system::error_code> serveReleaseFeed(boost::asio::ip::tcp::socket& socket,
                                                                   ReleaseFeed& feed, bool headOnly,
                                                                   bool requestMayContinue,
                                                                   boost::asio::thread_pool& blocking);

}  // namespace zembu::shell
