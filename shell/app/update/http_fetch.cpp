/*
 * Fetches a URL into memory with libcurl, within a deadline and a size limit. httpGet sets up one
 * transfer and blocks while curl calls back into onData for the body and onProgress for progress
 * and stop requests. The callbacks can abort but cannot say why through curl's result code, so
 * they leave flags in a shared Transfer, which httpGet reads afterwards to choose the outcome.
 */
#include "shell/app/update/http_fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace zembu::shell::update {

namespace {

struct Transfer {
    const FetchOptions* options;
    FetchResult* result;
    bool tooLarge = false;
    bool stopped = false;
};

// Returning fewer bytes than were given makes curl abort the transfer. With a limit of 100 and 90
// bytes held, a chunk of 10 fits and one of 11 ends the request.
std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->result->body.size() + n > t->options->maxBytes) {
        t->tooLarge = true;
        return 0;
    }
    t->result->body.append(data, n);
    return n;
}

// A nonzero return aborts the transfer. curl also calls this while no data flows, so a stop
// request is noticed on a stalled connection.
int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->options->stop.stop_requested()) {
        t->stopped = true;
        return 1;
    }
    if (t->options->progress) {
        std::optional<std::uint64_t> known;
        // curl reports a total of 0 when the size is not known, which is passed on as no value.
        if (total > 0) known = static_cast<std::uint64_t>(total);
        t->options->progress(static_cast<std::uint64_t>(now), known);
    }
    return 0;
}

}  // namespace

FetchResult httpGet(const std::string& url, const FetchOptions& options) {
    // curl's global setup should run once before other use; call_once covers first requests made
    // from several threads together.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    FetchResult result;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options.deadline -
                                                                             std::chrono::steady_clock::now());
    // Needed because curl takes a timeout of 0 as no limit at all. The cast drops fractions, so
    // 0.4 ms left also counts as timed out.
    if (left.count() <= 0) {
        result.outcome = FetchResult::Outcome::timedOut;
        return result;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        result.error = "could not start an HTTP request";
        return result;
    }
    Transfer transfer{&options, &result};
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A server may move a file to a CDN, but never off TLS.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Keeps curl from using signals for timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Stops early when the server announces too large a size; onData enforces the limit when it
    // announces none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBytes));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default, and without them a stop request would go unseen.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    if (!options.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());

    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    if (rc == CURLE_OK) {
        // curl counts a 404 as a completed transfer, so the status is judged here. The error
        // page's body is dropped.
        result.outcome = result.status >= 200 && result.status < 300 ? FetchResult::Outcome::ok
                                                                     : FetchResult::Outcome::failed;
        if (result.outcome != FetchResult::Outcome::ok) result.body.clear();
        return result;
    }
    // A broken transfer may leave part of a body and a status such as 200; neither is passed on.
    result.body.clear();
    result.status = 0;
    // The stop flag is tested first because curl reports only a generic abort for it. The branches
    // below that set just an error text keep the default outcome, failed.
    if (transfer.stopped) {
        result.outcome = FetchResult::Outcome::stopped;
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        result.outcome = FetchResult::Outcome::timedOut;
    } else if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        result.error = "the response is larger than " + std::to_string(options.maxBytes) + " bytes";
    } else {
        result.error = curl_easy_strerror(rc);
        if (errorText[0]) result.error += std::string(": ") + errorText;
    }
    return result;
}

}  // namespace zembu::shell::update
