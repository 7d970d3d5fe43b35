/*
 * Keeps JSON objects in memory, one store per file, and writes them back whole. A process-wide
 * registry hands every opener of a path the same store, so changes made through one holder are
 * seen by the others. Changes go through withEntries, which holds the store's mutex for the whole
 * callback; set and erase touch memory only, and save puts the result on disk. The mutex is not
 * recursive, so a callback must not call withEntries on the same store.
 */
#include "shell/app/core/key_value_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/whole_file.hpp"
#include "common/or_error.hpp"

namespace zembu::shell {

namespace {

std::mutex registryMutex;
// Kept for the life of the process, as the files' owner would keep them.
std::map<std::filesystem::path, std::shared_ptr<KeyValueStore>> registry;

}  // namespace

void KeyValueStore::Entries::set(std::string_view key, std::string_view value) {
    store_.entries_[key] = boost::json::string(value);
}

// stable_erase keeps the order of the remaining keys, where a plain erase would move the last one
// into the gap.
void KeyValueStore::Entries::erase(std::string_view key) { store_.entries_.stable_erase(key); }

std::optional<std::string> KeyValueStore::Entries::save() {
    const std::string name = store_.file_.filename().string();
    std::error_code ec;
    // The folder may not exist before the first save.
    std::filesystem::create_directories(store_.file_.parent_path(), ec);
    if (ec) return "Could not save " + name + ": " + ec.message();
    const int err = writeFileAtomically(store_.file_.string(), boost::json::serialize(store_.entries_), 0600);
    if (err != 0) return "Could not save " + name + ": " + std::strerror(err);
    return std::nullopt;
}

OrError<std::shared_ptr<KeyValueStore>> KeyValueStore::open(const std::filesystem::path& file) {
    // Held across the read as well, so two threads opening the same file at once cannot build two
    // stores with diverging entries.
    std::lock_guard lock(registryMutex);
    if (auto found = registry.find(file); found != registry.end()) return found->second;

    const std::string failure = "Could not read " + file.filename().string() + ": ";
    // A missing file is an empty store.
    const FileBytes read = readWholeFile(file.string());
    if (read.error != 0 && read.error != ENOENT) return failure + std::strerror(read.error);
    boost::json::object entries;
    if (!read.bytes.empty()) {
        boost::system::error_code ec;
        boost::json::value parsed = boost::json::parse(read.bytes, ec);
        if (ec) return failure + ec.message();
        if (!parsed.is_object()) return failure + "not a JSON object";
        entries = std::move(parsed.as_object());
    }
    auto store = std::make_shared<KeyValueStore>(file, std::move(entries));
    registry.emplace(file, store);
    return store;
}

}  // namespace zembu::shell
