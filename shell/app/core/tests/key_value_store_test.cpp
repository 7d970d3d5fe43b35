/*
 * Exercises KeyValueStore against real files in a temporary folder: what a save writes, which
 * files refuse to open, and what survives a failed or concurrent save. Changes run inside
 * withEntries, whose lambda result is handed back to the test; lambdas ending in e.save() thus
 * return an optional error text, empty on success. One test changes the process's file size limit
 * and signal handling for a moment and puts both back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "shell/app/core/key_value_store.hpp"
#include "test_support.hpp"

namespace zembu::shell {
namespace {

using testing::readFile;
using testing::TempDir;

// Records a test failure and returns null when the open fails, so callers follow it with
// ASSERT_TRUE before using the store.
std::shared_ptr<KeyValueStore> openOk(const std::filesystem::path& file) {
    auto opened = KeyValueStore::open(file);
    if (auto* error = std::get_if<std::string>(&opened)) {
        ADD_FAILURE() << *error;
        return nullptr;
    }
    return std::get<std::shared_ptr<KeyValueStore>>(opened);
}

// Returns the error text, or the word "opened" on success, which matches none of the expected
// messages and so fails the comparison.
std::string openError(const std::filesystem::path& file) {
    auto opened = KeyValueStore::open(file);
    if (auto* error = std::get_if<std::string>(&opened)) return *error;
    return "opened";
}

// Lists names containing ".tmp-" directly inside the folder; an empty result after a save shows
// that no temporary file stayed behind.
std::vector<std::string> leftovers(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) names.push_back(e.path().filename());
    return names;
}

TEST(KeyValueStore, SavesTheWholeObjectPrivately) {
    TempDir dir;
    const auto file = dir.path() / "data" / "settings.json";
    auto store = openOk(file);
    ASSERT_TRUE(store);
    // The first store is still held here, so the second open must find that same instance. Two
    // instances on one file would each save their own entries over the other's.
    EXPECT_EQ(store.get(), openOk(file).get()) << "one instance per file";

    auto error = store->withEntries([](KeyValueStore::Entries& e) {
        EXPECT_EQ(e.size(), 0u);
        e.set("zembu.a", "1");
        e.set("zembu.b", "quote \" backslash \\ line\n");
        e.set("zembu.c", "3");
        e.erase("zembu.a");
        // Erasing a key that was never set must be harmless.
        e.erase("zembu.none");
        return e.save();
    });
    EXPECT_FALSE(error) << *error;
    // Both sides are parsed before comparing, so spacing and key order do not matter, while the
    // quote, backslash and newline must survive the escaping.
    EXPECT_EQ(boost::json::parse(readFile(file)),
              boost::json::parse(R"({"zembu.b":"quote \" backslash \\ line\n","zembu.c":"3"})"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Read and write for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(leftovers(file.parent_path()).empty());
}

TEST(KeyValueStore, AnAbsentOrEmptyFileIsAnEmptyStore) {
    TempDir dir;
    // The temporary stream creates a file of zero bytes and closes it at once; absent.json is
    // deliberately never made.
    std::ofstream(dir.path() / "empty.json");
    for (const char* name : {"absent.json", "empty.json"}) {
        SCOPED_TRACE(name);
        auto store = openOk(dir.path() / name);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->withEntries([](KeyValueStore::Entries& e) { return e.size(); }), 0u);
    }
}

// What the user had is never replaced by less: a file the store cannot
// read is not opened, so nothing saves over it, and each open tries again.
TEST(KeyValueStore, AnUnreadableFileFailsTheOpenAndIsKept) {
    TempDir dir;
    struct Row {
        const char* name;
        const char* content;  // nullptr: a folder
        const char* want;
    };
    const Row rows[] = {
        {"broken.json", R"({"zembu.a": "1", )", "Could not read broken.json: "},
        {"array.json", R"(["zembu.a"])", "Could not read array.json: not a JSON object"},
        {"text.json", "\xff\xfe garbage", "Could not read text.json: "},
        {"folder.json", nullptr, "Could not read folder.json: Is a directory"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto file = dir.path() / r.name;
        if (r.content)
            std::ofstream(file, std::ios::binary) << r.content;
        else
            std::filesystem::create_directory(file);
        const std::string error = openError(file);
        EXPECT_TRUE(error.starts_with(r.want)) << error;
        // The message must go on after the name. For broken.json the fixed text is 17 characters
        // and the name 11, so anything up to 28 means the reason is missing.
        EXPECT_GT(error.size(), std::string_view("Could not read : ").size() + std::strlen(r.name)) << error;
        // A second open has to fail with the same text; a failed open that left an empty store
        // behind would succeed here, and its next save would wipe the user's content.
        EXPECT_EQ(openError(file), error) << "not cached as empty";
        if (r.content) EXPECT_EQ(readFile(file), r.content);
    }
    // Mended by hand, it opens.
    std::ofstream(dir.path() / "broken.json", std::ios::trunc) << R"({"zembu.a":"1"})";
    auto store = openOk(dir.path() / "broken.json");
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->withEntries([](KeyValueStore::Entries& e) { return e.contains("zembu.a"); }));
}

// A reader sees the old file or the new one, never a mix or a part.
TEST(KeyValueStore, ReadersNeverSeeAHalfWrittenFile) {
    TempDir dir;
    const auto file = dir.path() / "fonts.json";
    auto store = openOk(file);
    ASSERT_TRUE(store);
    // The two values differ in both letter and length, 1 MiB against 3 MiB, so a cut-off file or a
    // blend of the two equals neither.
    const std::string big(1 << 20, 'a'), other(3 << 20, 'b');
    // Saved before the reader starts, so that its first read already finds a complete value.
    ASSERT_FALSE(store->withEntries([&](KeyValueStore::Entries& e) {
        e.set("imported-x", big);
        return e.save();
    }));

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!stop) {
            boost::system::error_code ec;
            auto v = boost::json::parse(readFile(file), ec);
            const auto* value = ec || !v.is_object() ? nullptr : v.as_object().if_contains("imported-x");
            // Counts as torn when the text does not parse, the key is missing or not a string, or
            // the value is neither of the two complete ones.
            if (!value || !value->is_string() || (value->get_string() != big && value->get_string() != other)) ++torn;
            ++reads;
        }
    });
    // Runs at least 40 saves and goes on until the reader has finished 20 reads, so a slow reader
    // cannot let the test pass without having looked. The first round writes the 3 MiB value over
    // the 1 MiB one.
    for (int i = 0; i < 40 || reads < 20; ++i) {
        ASSERT_FALSE(store->withEntries([&](KeyValueStore::Entries& e) {
            e.set("imported-x", i % 2 ? big : other);
            return e.save();
        }));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A save that fails midway (here: the file size limit) leaves the old file.
TEST(KeyValueStore, AFailedSaveKeepsTheOldFile) {
    TempDir dir;
    const auto file = dir.path() / "settings.json";
    auto store = openOk(file);
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->withEntries([](KeyValueStore::Entries& e) {
        e.set("zembu.small", "1");
        return e.save();
    }));
    const std::string before = readFile(file);

    struct sigaction ignore {}, previous {};
    // Going over the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, write fails with EFBIG instead and the store can report it.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Lowers just the soft limit, which the process may raise again afterwards. The 100000-byte
    // value cannot fit in 4096 bytes, while the small first save did.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto error = store->withEntries([](KeyValueStore::Entries& e) {
        e.set("zembu.big", std::string(100000, 'x'));
        return e.save();
    });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "Could not save settings.json: File too large");
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    // The change stays in memory and reaches the file with the next save.
    ASSERT_FALSE(store->withEntries([](KeyValueStore::Entries& e) { return e.save(); }));
    EXPECT_TRUE(boost::json::parse(readFile(file)).as_object().contains("zembu.big"));
}

}  // namespace
}  // namespace zembu::shell
