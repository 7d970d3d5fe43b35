#pragma once
#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/or_error.hpp"

namespace zembu::shell {

// A JSON object kept in one file of the data folder ("settings.json",
// "fonts.json"). One instance per file in the process, shared by every user
// of that file; the in-memory entries are the truth and each save replaces
// the whole file atomically.
class KeyValueStore {
public:
    // The entries, under the store's lock.
    class Entries {
    public:
        const boost::json::object& all() const { return store_.entries_; }
        std::size_t size() const { return store_.entries_.size(); }
        bool contains(std::string_view key) const { return store_.entries_.contains(key); }
        void set(std::string_view key, std::string_view value);
        void erase(std::string_view key);
        // Writes the file; the error text on failure (memory stays ahead
        // of the file until the next save that works).
        std::optional<std::string> save();

    private:
        friend class KeyValueStore;
        explicit Entries(KeyValueStore& store) : store_(store) {}
        KeyValueStore& store_;
    };

    // The shared store of `file`, read on its first open. A file that is
    // absent or empty is an empty store; one that cannot be read or does
    // not hold a JSON object fails with a text ("Could not read
    // fonts.json: ...") and is left alone, so a later save cannot replace
    // what the user had with less. The next open tries again.
    static OrError<std::shared_ptr<KeyValueStore>> open(const std::filesystem::path& file);

    template <class F>
    decltype(auto) withEntries(F&& f) {
        std::lock_guard lock(mutex_);
        Entries entries(*this);
        return std::forward<F>(f)(entries);
    }

    KeyValueStore(std::filesystem::path file, boost::json::object entries)
        : file_(std::move(file)), entries_(std::move(entries)) {}

private:
    std::filesystem::path file_;
    std::mutex mutex_;
    boost::json::object entries_;
};

}  // namespace zembu::shell
