/*
 * Tests the settings kept in settings.json from both ends: persistSetting and the command around
 * it store or remove a key, and launchSeed picks the valid entries that launchSeedScript embeds
 * for the page. The checks mostly read the file itself, because the command gives the same answer
 * whether or not it stored anything. A folder's store is opened once per process, so a prepared or
 * broken file must be written before the first call for that folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <ctime>
#include <fstream>
#include <vector>

#include "command_fixture.hpp"
#include "shell/app/commands/settings.hpp"
#include "shell/app/core/key_value_store.hpp"

namespace zembu::shell {
namespace {

using testing::CommandTest;
using testing::readFile;
using testing::TempDir;
using testing::text;

// A missing file counts as no entries, so a check also works before anything has been stored.
boost::json::object fileEntries(const std::filesystem::path& dataDir) {
    const auto file = dataDir / "settings.json";
    if (!std::filesystem::exists(file)) return {};
    return boost::json::parse(readFile(file)).as_object();
}

// The prefix takes 6 bytes, so key(256) is the prefix and 250 times k. The size must be at least
// 6.
std::string key(std::size_t bytes) { return "zembu." + std::string(bytes - 6, 'k'); }

TEST_F(CommandTest, PersistSettingMirrorsKeysWithinTheLimits) {
    struct Row {
        std::string key;
        std::optional<std::string> value;
        bool stored;
    };
    // Keys may have up to 256 bytes and values up to 262144, and the prefix alone is a valid key.
    // "zembu.desktop.launch" is refused although its prefix fits.
    const Row rows[] = {
        {"zembu.theme", "dark", true},
        {"zembu.", "six bytes", true},
        {key(256), "v", true},
        {key(257), "v", false},
        {"zembu", "v", false},
        {"Zembu.theme", "v", false},
        {"other.theme", "v", false},
        {"zembu.desktop.launch", "v", false},
        {"zembu.max", std::string(262144, 'v'), true},
        {"zembu.over", std::string(262145, 'v'), false},
        {"zembu.quoted", "\"</script>\\\n\u2028", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key.substr(0, 40));
        boost::json::object args{{"key", r.key}};
        if (r.value) args["value"] = *r.value;
        // A refused setting is answered like a stored one, so only the file shows which of the two
        // happened.
        EXPECT_EQ(text(call("persist_setting", args)), "ok:null");
        const auto entries = fileEntries(state->dataDir);
        EXPECT_EQ(entries.contains(r.key), r.stored);
        if (r.stored) EXPECT_EQ(entries.at(r.key), boost::json::value(*r.value));
    }

    // Too long a value leaves the one stored under that key as it was.
    EXPECT_EQ(text(call("persist_setting", boost::json::object{{"key", "zembu.theme"}, {"value", std::string(262145, 'x')}})),
              "ok:null");
    EXPECT_EQ(fileEntries(state->dataDir).at("zembu.theme"), "dark");

    // null and an absent value both remove the key.
    EXPECT_EQ(text(call("persist_setting", R"({"key":"zembu.theme","value":null})")), "ok:null");
    EXPECT_EQ(text(call("persist_setting", R"({"key":"zembu."})")), "ok:null");
    EXPECT_FALSE(fileEntries(state->dataDir).contains("zembu.theme"));
    EXPECT_FALSE(fileEntries(state->dataDir).contains("zembu."));
    // Removing a key that was never stored is no error.
    EXPECT_EQ(text(call("persist_setting", R"({"key":"zembu.never","value":null})")), "ok:null");
}

TEST_F(CommandTest, PersistSettingStopsAtTheKeyLimit) {
    // Fills the store with zembu.k0 to zembu.k1023 by direct calls, without going through the
    // command.
    for (std::size_t i = 0; i < maxSettings; ++i)
        persistSetting(state->dataDir, "zembu.k" + std::to_string(i), "v");
    ASSERT_EQ(fileEntries(state->dataDir).size(), 1024u);

    EXPECT_EQ(text(call("persist_setting", R"({"key":"zembu.new","value":"x"})")), "ok:null");
    EXPECT_FALSE(fileEntries(state->dataDir).contains("zembu.new"));
    // A full store refuses new keys but still replaces the value of an existing one.
    EXPECT_EQ(text(call("persist_setting", R"({"key":"zembu.k7","value":"changed"})")), "ok:null");
    EXPECT_EQ(fileEntries(state->dataDir).at("zembu.k7"), "changed");
    // Removing one key leaves 1023, so the key refused above now fits and the count is back at
    // 1024.
    EXPECT_EQ(text(call("persist_setting", R"({"key":"zembu.k8","value":null})")), "ok:null");
    EXPECT_EQ(text(call("persist_setting", R"({"key":"zembu.new","value":"x"})")), "ok:null");
    const auto entries = fileEntries(state->dataDir);
    EXPECT_EQ(entries.size(), 1024u);
    EXPECT_TRUE(entries.contains("zembu.new"));
}

// The files set aside next to settings.json, by name.
std::vector<std::filesystem::path> setAside(const std::filesystem::path& dataDir) {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(dataDir))
        if (e.path().filename().string().starts_with("settings.json.bad-")) found.push_back(e.path());
    // A directory is read in no particular order; sorting makes the result predictable.
    std::sort(found.begin(), found.end());
    return found;
}

TEST(Settings, AnUnreadableFileIsKeptAsideAndAFreshOneUsed) {
    TempDir dir;
    const std::string garbage = R"({"zembu.theme":"dark", oops)";
    std::ofstream(dir.path() / "settings.json") << garbage;
    // This first use of the folder finds the broken file, moves it aside and stores the value in a
    // new one. The readable-looking "dark" in the old text is not carried over.
    persistSetting(dir.path(), "zembu.theme", "light");
    const auto aside = setAside(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), garbage);
    EXPECT_EQ(fileEntries(dir.path()).at("zembu.theme"), "light");
    // The page hears of it once, with the name the old file now has.
    const auto seed = launchSeed(dir.path());
    EXPECT_EQ(seed.at("zembu.theme"), "light");
    ASSERT_TRUE(seed.contains(settingsNoticeKey));
    const std::string notice(seed.at(settingsNoticeKey).as_string());
    EXPECT_TRUE(notice.starts_with("Could not read settings.json: ")) << notice;
    EXPECT_NE(notice.find(aside[0].filename().string()), std::string::npos) << notice;
    // The first seed used up the notice, so a second one must come without it.
    EXPECT_FALSE(launchSeed(dir.path()).contains(settingsNoticeKey));
    // The notice is no setting: the page cannot store it.
    persistSetting(dir.path(), settingsNoticeKey, "x");
    EXPECT_FALSE(fileEntries(dir.path()).contains(settingsNoticeKey));
}

// Formats a time in UTC as the names of files set aside have it: 0 gives 19700101T000000Z. That is
// 16 characters and the closing null, well within the buffer.
std::string stampAt(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

TEST(Settings, EveryKindOfBadFileIsSetAsideWithoutReplacingAnother) {
    struct Row {
        const char* name;
        std::string content;  // empty: a folder where the file should be
    };
    // Text that is not JSON, valid JSON that is not an object, a folder in the file's place, and
    // bytes that are not UTF-8.
    const Row rows[] = {{"garbage", "{oops"}, {"array", R"(["zembu.a"])"}, {"folder", ""}, {"binary", "\xff\xfe"}};
    TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A data folder each: a path's store is opened once per process.
        const auto data = dir.path() / r.name;
        std::filesystem::create_directories(data);
        if (r.content.empty())
            std::filesystem::create_directory(data / "settings.json");
        else
            std::ofstream(data / "settings.json") << r.content;
        // Earlier bad files under the names this one would take.
        const std::time_t now = std::time(nullptr);
        // The clock may move on between here and the call below, so the names for this second and
        // the next are both taken in advance.
        const std::vector<std::filesystem::path> earlier = {data / ("settings.json.bad-" + stampAt(now)),
                                                            data / ("settings.json.bad-" + stampAt(now + 1))};
        for (const auto& e : earlier) std::ofstream(e) << "earlier";

        // This call opens the store for the folder, and so it is the one that sets the bad file
        // aside.
        EXPECT_TRUE(launchSeed(data).contains(settingsNoticeKey));
        for (const auto& e : earlier) EXPECT_EQ(readFile(e), "earlier");
        // Leaves out the two files placed earlier. Exactly one must remain, which shows that a
        // free name was found when the obvious one was taken.
        std::vector<std::filesystem::path> ours;
        for (const auto& p : setAside(data))
            if (std::find(earlier.begin(), earlier.end(), p) == earlier.end()) ours.push_back(p);
        ASSERT_EQ(ours.size(), 1u);
        // A folder is set aside as a folder; anything else must keep its content byte for byte.
        if (r.content.empty())
            EXPECT_TRUE(std::filesystem::is_directory(ours[0]));
        else
            EXPECT_EQ(readFile(ours[0]), r.content);
        persistSetting(data, "zembu.theme", "dark");
        EXPECT_EQ(fileEntries(data).at("zembu.theme"), "dark");
    }
}

TEST(Settings, TheSeedKeepsValidEntriesInByteOrder) {
    TempDir dir;
    boost::json::object file;
    file["zembu.b"] = "2";
    file["other.key"] = "no prefix";
    file["zembu.desktop.launch"] = "an old nonce";
    file[key(257)] = "too long a key";
    file[key(256)] = "longest key";
    // Values that are not strings are dropped, and one bad entry does not spoil the rest of the
    // file.
    file["zembu.number"] = 5;
    file["zembu.big"] = std::string(262145, 'x');
    file["zembu.max"] = std::string(262144, 'x');
    file["zembu.\xc3\xa9t\xc3\xa9"] = "after z in bytes";
    file["zembu.Z"] = "before a";
    file["zembu.a"] = "1";
    std::ofstream(dir.path() / "settings.json") << boost::json::serialize(file);

    const auto seed = launchSeed(dir.path());
    std::vector<std::string> keys;
    for (const auto& e : seed) keys.emplace_back(e.key());
    // The order is by byte value: Z (0x5a) comes before a (0x61), and the accented letter, which
    // starts with 0xc3, comes after all ASCII letters. The key of 256 bytes consists of k after
    // the prefix and so falls between b and max.
    EXPECT_EQ(keys, (std::vector<std::string>{"zembu.Z", "zembu.a", "zembu.b", key(256), "zembu.max",
                                              "zembu.\xc3\xa9t\xc3\xa9"}));
    EXPECT_EQ(seed.at("zembu.a"), "1");
}

TEST(Settings, TheSeedTakesTheFirst1024InStoreOrder) {
    TempDir dir;
    // Stored in reverse order: the kept ones are the first 1024 stored.
    std::string text = "{";
    // Writes zembu.k11100 first and zembu.k10001 last. Adding 10000 gives all numbers five digits,
    // so byte order and number order agree.
    for (int i = 1100; i > 0; --i) text += "\"zembu.k" + std::to_string(10000 + i) + "\":\"v\",";
    // Replaces the comma after the last entry with the closing brace.
    text.back() = '}';
    std::ofstream(dir.path() / "settings.json") << text;
    const auto seed = launchSeed(dir.path());
    ASSERT_EQ(seed.size(), 1024u);
    // The first 1024 stored run from 11100 down to 11100 - 1023 = 10077, and only then are they
    // sorted. Sorting before the cut would make the seed start at zembu.k10001.
    EXPECT_EQ(seed.begin()->key(), "zembu.k10077");
    EXPECT_EQ((seed.end() - 1)->key(), "zembu.k11100");
}

// The script embeds its data as JSON; read back, it is the same data.
TEST(Settings, TheSeedScriptCarriesAnyTextUnchanged) {
    boost::json::object seed{
        {"zembu.a", "double \" single ' back \\ slash"},
        {"zembu.b", "line\nbreak\r\ttab \u2028 \u2029 end"},
        {"zembu.c", "</script><script>alert(1)</script><!-- -->"},
        {"zembu.d", "\xf0\x9f\x98\x80 \x01 \x7f"},
        {"zembu.e", ""},
    };
    const std::string nonce = "4242-1700000000123";
    const std::string script = launchSeedScript(nonce, seed);

    EXPECT_TRUE(script.starts_with("try {")) << script;
    EXPECT_NE(script.find("} catch (_) {}"), std::string::npos);
    // These sequences could end or disturb a script element around the text, and the two
    // separators checked below count as line ends in JavaScript, so all of them must be escaped.
    EXPECT_EQ(script.find("</"), std::string::npos);
    EXPECT_EQ(script.find("<!--"), std::string::npos);
    EXPECT_EQ(script.find("\u2028"), std::string::npos);
    EXPECT_EQ(script.find("\u2029"), std::string::npos);
    // Parses what follows the given start up to the next ";\n". The data cannot cut this short,
    // because JSON writes a line break inside a string as an escape.
    const auto embedded = [&](std::string_view start) {
        const auto from = script.find(start);
        EXPECT_NE(from, std::string::npos) << start;
        const auto begin = from + start.size();
        return boost::json::parse(std::string_view(script).substr(begin, script.find(";\n", begin) - begin));
    };
    EXPECT_EQ(embedded("var nonce = "), boost::json::value(nonce));
    EXPECT_EQ(embedded("var seed = "), boost::json::value(seed));
    // With no settings the script still gets an empty object, so its code always has something to
    // read.
    EXPECT_NE(launchSeedScript(nonce, {}).find("var seed = {};"), std::string::npos);
}

TEST(Settings, TheLaunchNonceIsPidAndMilliseconds) {
    // A fixed process id and time make the expected text exact: the id, a dash, and the
    // milliseconds since the epoch.
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    EXPECT_EQ(launchNonce(4242, at), "4242-1700000000123");
    // Without arguments the nonce uses this process's own id; the time part changes between runs
    // and is left unchecked.
    EXPECT_TRUE(launchNonce().starts_with(std::to_string(::getpid()) + "-"));
}

}  // namespace
}  // namespace zembu::shell
