/*
 * Keeps the page's "zembu." settings in a file and puts them back into the page's local storage at
 * launch. persistSetting writes single changes, while launchSeed reads the stored entries and
 * launchSeedScript turns them into a script. Both directions open the store through openSettings,
 * which also deals with an unreadable file and leaves a notice about it. That notice waits in
 * recoveryNotice until launchSeed takes it, whichever of the two paths caused it.
 */
#include "shell/app/commands/settings.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/string.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "shell/app/commands/script_json.hpp"
#include "shell/app/core/key_value_store.hpp"

namespace zembu::shell {

namespace {

// The launch and notice keys are refused because the shell sets them itself; a stored copy would
// compete with the fresh value. The same test guards writing and seeding, so an entry put into the
// file by other means is filtered as well.
bool storableKey(std::string_view key) {
    return key.starts_with(settingsKeyPrefix) && key != launchKey && key != settingsNoticeKey &&
           key.size() <= maxSettingKeyBytes;
}

std::mutex openMutex;
// What became of an unreadable settings.json in this process, for the page.
std::string recoveryNotice;  // guarded by openMutex

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[32];
    // The result has 16 characters, well within the buffer, and no colon or blank that would be
    // awkward in a file name.
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

// Moves `file` to a name no other file has; the new name, or "" with errno set.
std::string setAside(const std::filesystem::path& file) {
    const std::string base = file.string() + ".bad-" + utcStamp();
    for (int n = 1; n < 100; ++n) {
        const std::string to = n == 1 ? base : base + "-" + std::to_string(n);
        // RENAME_NOREPLACE makes the test for an existing target and the rename one step, so no
        // file can slip in between. The first try has no suffix, the second ends in "-2", and the
        // last in "-99".
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
        // Only a taken name is worth another try; other errors would meet the next name too.
        if (errno != EEXIST) return "";
    }
    return "";
}

std::shared_ptr<KeyValueStore> openSettings(const std::filesystem::path& dataDir) {
    const auto file = dataDir / settingsFileName;
    // Held over opening, moving aside and reopening, so that two threads cannot both find the file
    // unreadable and the second move away the first one's fresh store.
    std::lock_guard lock(openMutex);
    auto opened = KeyValueStore::open(file);
    if (auto* store = std::get_if<std::shared_ptr<KeyValueStore>>(&opened)) return *store;
    const std::string why = std::get<std::string>(opened);
    // Saving over it would lose what the user had; keeping it unused would
    // lose every change from now on. So it goes aside and a fresh one starts.
    const std::string aside = setAside(file);
    if (aside.empty()) {
        recoveryNotice = why + ". It could not be moved aside (" + std::strerror(errno) +
                         "), so setting changes are not saved.";
        // Without a store, persistSetting does nothing and launchSeed returns just the notice.
        return nullptr;
    }
    recoveryNotice = why + ". It was kept as " + std::filesystem::path(aside).filename().string() +
                     " and the settings start afresh.";
    // The old file has left this name, so this second open starts without its contents.
    opened = KeyValueStore::open(file);
    if (auto* store = std::get_if<std::shared_ptr<KeyValueStore>>(&opened)) return *store;
    return nullptr;
}

std::string takeRecoveryNotice() {
    std::lock_guard lock(openMutex);
    // Taking the notice empties it, so one recovery is reported once.
    return std::exchange(recoveryNotice, {});
}

}  // namespace

void persistSetting(const std::filesystem::path& dataDir, std::string_view key, const std::optional<std::string>& value) {
    if (!storableKey(key)) return;
    auto store = openSettings(dataDir);
    if (!store) return;
    store->withEntries([&](KeyValueStore::Entries& entries) {
        if (!value) {
            // Removing a key that is not there returns before save, so the file is not rewritten
            // for nothing.
            if (!entries.contains(key)) return;
            entries.erase(key);
        } else {
            if (value->size() > maxSettingValueBytes) return;
            // At the limit of 1024 entries an existing key can still be changed; just a new one is
            // dropped.
            if (!entries.contains(key) && entries.size() >= maxSettings) return;
            entries.set(key, *value);
        }
        // The page is not told; the next change tries to save again.
        (void)entries.save();
    });
}

std::string launchNonce(pid_t pid, std::chrono::system_clock::time_point now) {
    // Process 42 started 1.5 seconds after the epoch gets "42-1500". The time tells apart two
    // launches that were given the same process id.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return std::to_string(pid) + "-" + std::to_string(millis);
}

std::string launchNonce() { return launchNonce(::getpid(), std::chrono::system_clock::now()); }

boost::json::object launchSeed(const std::filesystem::path& dataDir) {
    auto store = openSettings(dataDir);
    // Must follow openSettings, which may have set the notice a moment ago.
    const std::string notice = takeRecoveryNotice();
    if (!store) {
        boost::json::object seed;
        if (!notice.empty()) seed[settingsNoticeKey] = notice;
        return seed;
    }
    // These views point into the store's entries, so sorting and copying into seed both happen
    // inside the withEntries call below.
    std::vector<std::pair<std::string_view, std::string_view>> kept;
    boost::json::object seed;
    store->withEntries([&](KeyValueStore::Entries& entries) {
        for (const auto& entry : entries.all()) {
            // Counts kept entries, so skipped ones do not use up the limit.
            if (kept.size() == maxSettings) break;
            const std::string_view key = entry.key();
            const auto* value = entry.value().if_string();
            if (!storableKey(key) || !value || value->size() > maxSettingValueBytes) continue;
            kept.emplace_back(key, *value);
        }
        // char_traits<char> compares as unsigned char: byte order.
        std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // One extra place for the notice, which is added after the loop.
        seed.reserve(kept.size() + 1);
        for (const auto& [key, value] : kept) seed.emplace(key, value);
    });
    if (!notice.empty()) seed[settingsNoticeKey] = notice;
    return seed;
}

// The nonce is stored last: if a setItem throws halfway, the next load finds no matching nonce and
// seeds again. A reload within the same launch finds it and returns early, which keeps the changes
// the page has made since. The removal loop also clears the previous nonce, whose key starts with
// "zembu." too.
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
