/*
 * Keeps the page's stored settings on disk between launches and puts them back into localStorage
 * at the next one. Changes go through persistSetting, one key at a time, into a key-value file in
 * the data folder. At launch, launchSeed reads that file into a JSON object, and launchSeedScript
 * turns the object and a nonce into script text for the page. Both directions apply the same key
 * rule and value size limit.
 */
#include "shell/app/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/json/string.hpp>
#include <vector>

#include "shell/app/key_value_store.hpp"
#include "shell/app/script_json.hpp"

namespace zembu::shell {

namespace {

// Used when saving and again when seeding, so an entry that reached the file some other way is
// still filtered out.
bool storableKey(std::string_view key) {
    return key.starts_with(settingsKeyPrefix) && key != launchKey && key.size() <= maxSettingKeyBytes;
}

std::shared_ptr<KeyValueStore> openSettings(const std::filesystem::path& dataDir) {
    auto opened = KeyValueStore::open(dataDir / settingsFileName);
    if (auto* store = std::get_if<std::shared_ptr<KeyValueStore>>(&opened)) return *store;
    return nullptr;
}

}  // namespace

void persistSetting(const std::filesystem::path& dataDir, std::string_view key, const std::optional<std::string>& value) {
    if (!storableKey(key)) return;
    auto store = openSettings(dataDir);
    if (!store) return;
    store->withEntries([&](KeyValueStore::Entries& entries) {
        // No value means the key was removed. Returning early for an unknown key avoids a save
        // that would change nothing.
        if (!value) {
            if (!entries.contains(key)) return;
            entries.erase(key);
        } else {
            if (value->size() > maxSettingValueBytes) return;
            // The count limit stops new keys only; with the store full, an existing key can still
            // be overwritten.
            if (!entries.contains(key) && entries.size() >= maxSettings) return;
            entries.set(key, *value);
        }
        // The page is not told; the next change tries to save again.
        (void)entries.save();
    });
}

// Process 4242 at 1700000000123 ms gives "4242-1700000000123"; the time tells apart two launches
// that get the same process id.
std::string launchNonce(pid_t pid, std::chrono::system_clock::time_point now) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return std::to_string(pid) + "-" + std::to_string(millis);
}

std::string launchNonce() { return launchNonce(::getpid(), std::chrono::system_clock::now()); }

boost::json::object launchSeed(const std::filesystem::path& dataDir) {
    auto store = openSettings(dataDir);
    if (!store) return {};
    std::vector<std::pair<std::string_view, std::string_view>> kept;
    boost::json::object seed;
    // The collected pairs are views of the store's strings, so sorting and copying into the seed
    // finish inside this callback.
    store->withEntries([&](KeyValueStore::Entries& entries) {
        for (const auto& entry : entries.all()) {
            // The cap counts accepted entries in the store's order, before sorting, so skipped
            // entries use up no room.
            if (kept.size() == maxSettings) break;
            const std::string_view key = entry.key();
            const auto* value = entry.value().if_string();
            if (!storableKey(key) || !value || value->size() > maxSettingValueBytes) continue;
            kept.emplace_back(key, *value);
        }
        // char_traits<char> compares as unsigned char: byte order.
        std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        seed.reserve(kept.size());
        // emplace leaves an existing key alone, and the stable sort keeps equal keys in store
        // order, so the first of two duplicates wins.
        for (const auto& [key, value] : kept) seed.emplace(key, value);
    });
    return seed;
}

// A document that finds this launch's nonce in storage leaves at once, so a reload keeps what the
// page has changed since. The nonce is written last: if storing a value throws, the next document
// starts the seeding over.
std::string launchSeedScript(std::string_view nonce, const boost::json::object& seed) {
    // Keys removed from the last index down, so removing does not shift
    // the ones still to visit.
    return "try {\n"
           "  (function () {\n"
           "    var nonce = " + scriptJson(boost::json::string(nonce)) + ";\n"
           "    var seed = " + scriptJson(seed) + ";\n"
           "    var storage = window.localStorage;\n"
           "    if (storage.getItem(\"zembu.desktop.launch\") === nonce) return;\n"
           "    for (var i = storage.length - 1; i >= 0; i--) {\n"
           "      var key = storage.key(i);\n"
           "      if (key !== null && key.indexOf(\"zembu.\") === 0) storage.removeItem(key);\n"
           "    }\n"
           "    Object.keys(seed).forEach(function (key) {\n"
           "      if (typeof seed[key] === \"string\") storage.setItem(key, seed[key]);\n"
           "    });\n"
           "    storage.setItem(\"zembu.desktop.launch\", nonce);\n"
           "  })();\n"
           "} catch (_) {}\n";
}

}  // namespace zembu::shell
