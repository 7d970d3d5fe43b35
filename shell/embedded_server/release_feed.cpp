/*
 * Answers manifest requests from a one-entry cache in each ReleaseFeed, or by running curl.
 * serveReleaseFeed asks fresh() first; on a miss it sends the blocking fetch to the thread pool
 * and stores the bytes only if that succeeded. A failed fetch therefore gives a 502 and leaves the
 * earlier entry as it was. The feed's mutex guards the entry alone and is not held during a fetch
 * or a write.
 */
#include "shell/embedded_server/release_feed.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdio>
#include <cstring>

#include "common/process.hpp"
#include "shell/embedded_server/http_response.hpp"

namespace zembu::shell {

namespace asio = boost::asio;

ReleaseFeed::ReleaseFeed(std::string url, std::function<Clock::time_point()> now)
    : url_(std::move(url)), now_(std::move(now)) {}

bool isFresh(ReleaseFeed::Clock::time_point fetchedAt, ReleaseFeed::Clock::time_point now) {
    // The cast truncates toward zero: 3599.9 seconds count as 3599 and are fresh, 3600 are not. A
    // fetch time a second or more ahead of `now` gives a negative count and is stale.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - fetchedAt);
    return elapsed.count() >= 0 && elapsed.count() < 3600;
}

std::optional<std::string> ReleaseFeed::fresh() const {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so a later store() cannot change bytes that are still being
    // sent.
    if (entry_ && isFresh(entry_->fetchedAt, now_())) return entry_->bytes;
    return std::nullopt;
}

void ReleaseFeed::store(std::string bytes) {
    std::lock_guard lock(mutex_);
    entry_ = Entry{now_(), std::move(bytes)};
}

namespace {

// Exit code 22 reads "exit status: 22" and a kill by signal 9 reads "signal: 9 (SIGKILL)". A
// signal without a known abbreviation keeps just its number.
std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* name = sigabbrev_np(sig);
        return "signal: " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : std::string());
    }
    return "wait status " + std::to_string(status);
}

}  // namespace

OrError<FeedSources> feedSourcesUnder(std::string_view base) {
    auto url = boost::urls::parse_absolute_uri(base);
    if (!url) return "not an absolute URL";
    if (url->scheme_id() != boost::urls::scheme::http && url->scheme_id() != boost::urls::scheme::https) {
        return "not an http or https URL";
    }
    if (url->encoded_host().empty()) return "no host";
    if (url->has_query()) return "has a query";
    std::string prefix(url->buffer());
    while (prefix.ends_with('/')) prefix.pop_back();
    return FeedSources{prefix + "/desktop/latest/manifest.json", prefix + "/hook/latest/manifest.json"};
}

OrError<std::string> fetchWithCurl(const std::string& url) {
    std::error_code ec;
    // With -f, curl exits nonzero on an HTTP error status, so an error page is not taken for a
    // manifest.
    auto child = spawnProcess({.program = "curl",
                               .args = {"-fsSL", "--max-time", "10", url},
                               .out = StdioMode::pipe,
                               .err = StdioMode::null},
                              ec);
    if (!child) return failure<std::string>(ec.message());
    std::string bytes;
    char buf[16384];
    // The pipe is emptied before wait(): a child with more output than the pipe holds would block
    // in its write and never exit. Interrupted reads are retried.
    for (;;) {
        ssize_t n = ::read(child->stdoutFd.get(), buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = child->wait();
    // Bytes that arrived before curl failed are dropped, so a partial download is not returned.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return failure<std::string>("curl exited with " + describeWaitStatus(status));
    }
    return success(std::move(bytes));
}

namespace {

// Takes the URL by value, so the coroutine owns it while it runs on a pool thread.
asio::awaitable<OrError<std::string>> fetchOnPool(std::string url) { co_return fetchWithCurl(url); }

}  // namespace

asio::awaitable<boost::system::error_code> serveReleaseFeed(asio::ip::tcp::socket& socket, ReleaseFeed& feed,
                                                            bool headOnly, bool requestMayContinue,
                                                            asio::thread_pool& blocking) {
    if (auto cached = feed.fresh()) {
        co_return co_await http::writeResponse(socket, 200, http::applicationJson, *cached, headOnly,
                                               requestMayContinue);
    }
    // This coroutine is suspended during the fetch and resumes on its own executor, so the socket
    // is not touched from the pool.
    OrError<std::string> result = co_await asio::co_spawn(blocking, fetchOnPool(feed.url()), asio::use_awaitable);
    if (failed(result)) {
        std::string line = "release feed fetch failed: " + errorOf(result) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        co_return co_await http::writeResponse(socket, 502, http::textPlain, "release feed unavailable", headOnly,
                                               requestMayContinue);
    }
    // Refers into `result`, which stays in this coroutine's frame until the write ends; store()
    // gets a copy of its own.
    const std::string& bytes = std::get<0>(result);
    feed.store(bytes);
    co_return co_await http::writeResponse(socket, 200, http::applicationJson, bytes, headOnly,
                                           requestMayContinue);
}

}  // namespace zembu::shell
