#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace zembu::shell::update {

// A downloaded release kept in memory until the user restarts into it.
struct StagedUpdate {
    std::string version;    // as the feed gave it
    std::string signature;  // the feed's signature of `package`
    std::string package;    // the tar.gz bytes
};

// Why the updater leaves this copy alone, for the page to say:
//   "system-package"  a system package manages the folder (the .deb's /opt/zembu)
//   "foreign-files"   the folder holds files that are not ours
//   "not-newer"       the feed offers a release that is not newer than this one
struct UpdateNotice {
    std::string kind;
    std::string reason;
};

// The staged-update slot. A refresh holds it across the feed query and the
// download, so a refresh that restart_to_update starts waits for a running
// one and then sees its result. Waiting honours a stop request, so shutdown
// never hangs behind a download.
class StagedUpdateSlot {
public:
    class Lock {
    public:
        Lock(Lock&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (slot_) slot_->release();
        }
        std::optional<StagedUpdate>& operator*() { return slot_->value_; }
        std::optional<StagedUpdate>* operator->() { return &slot_->value_; }

    private:
        friend class StagedUpdateSlot;
        explicit Lock(StagedUpdateSlot& slot) : slot_(&slot) {}
        StagedUpdateSlot* slot_;
    };

    // Waits for the slot; nullopt when `stop` is requested first.
    std::optional<Lock> acquire(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        if (!free_.wait(lock, stop, [&] { return !held_; })) return std::nullopt;
        held_ = true;
        return Lock(*this);
    }

    // Set by the launch's one background refresh.
    std::atomic<bool> backgroundStarted{false};

    // The staged version, readable without waiting for a running refresh
    // (pages that load after the staging ask for it).
    void publish(const std::string& version) {
        std::lock_guard lock(publishedMutex_);
        published_ = version;
    }
    std::optional<std::string> published() const {
        std::lock_guard lock(publishedMutex_);
        return published_;
    }
    // The last refresh's refusal, told to pages that load later too.
    void publishNotice(std::optional<UpdateNotice> notice) {
        std::lock_guard lock(publishedMutex_);
        notice_ = std::move(notice);
    }
    std::optional<UpdateNotice> notice() const {
        std::lock_guard lock(publishedMutex_);
        return notice_;
    }

private:
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        free_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable_any free_;
    bool held_ = false;
    std::optional<StagedUpdate> value_;
    mutable std::mutex publishedMutex_;
    std::optional<std::string> published_;
    std::optional<UpdateNotice> notice_;
};

}  // namespace zembu::shell::update
