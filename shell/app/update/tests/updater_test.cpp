/*
 * Runs the updater against a loopback server, a temporary install folder and packages that are
 * really tarred and signed. The fixture installs version 1.1.0; a test publishes a feed and a
 * package, stages it with backgroundRefresh() or goes straight to restart(), then compares the
 * reply, the log, the window's events, the server's hits and the folders on disk. The start of the
 * new program is replaced by a recorder, except in the last test, which lets a separate process
 * replace itself. Data that the updater's callbacks share with the test is guarded by a mutex.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "common/process_run.hpp"
#include "loopback_http.hpp"
#include "shell/app/update/package_install.hpp"
#include "shell/app/update/updater.hpp"
#include "tools/testing/files.hpp"

namespace zembu::shell::update {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;

using zembu::testing::readFile;

// Creates the parent folders and replaces an existing file. The stream is a temporary, so the text
// is flushed and the file closed before the mode is set; setting it explicitly gives the same bits
// whatever the umask or the earlier mode was.
void writeFile(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

// Keeps the emitted events in order and lets the other window calls succeed without doing
// anything. Events can arrive while the test is reading, so both sides take the mutex.
class RecordingWindow final : public platform::MainWindow {
public:
    std::optional<std::string> navigate(const std::string&) override { return std::nullopt; }
    void show() override {}
    void emit(const std::string& event, const std::string& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(event, payload);
    }
    void evaluate(const std::string&) override {}
    std::optional<std::string> windowAction(platform::WindowAction) override { return std::nullopt; }
    void setAppMenu(const platform::AppMenu&) override {}
    void popupAppMenu(std::size_t, double, double, std::function<void(std::optional<std::string>)> done) override {
        done(std::nullopt);
    }
    std::optional<std::string> revealItem(const fs::path&) override { return std::nullopt; }

    // Returns copies made under the lock, in the order they were emitted, so a test can walk them
    // while the updater goes on emitting.
    std::vector<std::pair<std::string, std::string>> eventsNamed(const std::string& name) {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& e : events) {
            if (e.first == name) out.push_back(e);
        }
        return out;
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

constexpr const char* feedPath = "/desktop/latest.json";

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zembu-updater-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so pattern holds the real path
        // only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tmp = pattern;
        programDir = tmp / "install" / "zembu";
        writeFile(programDir / "zembu-desktop", "#!/bin/sh\necho current\n", fs::perms(0755));
        // Tests read this file to tell which version's folder is in place: 1.1.0 means that
        // nothing was swapped.
        writeFile(programDir / "share" / "VERSION", "1.1.0");
        state = std::make_shared<UpdateState>();
        state->logPath = tmp / "data" / "shell.log";
        settings.runningVersion = "1.1.0";
        settings.endpoint = server.url(feedPath);
        // The public half of the pair whose secret half, test_key.key, is used by sign().
        settings.publicKey = readFile(fs::path(ZEMBU_TEST_KEY_DIR) / "test_key.b64");
        settings.programDir = programDir;
        // Stands in for the real start. It reads VERSION beside the program at the moment of the
        // call, so started shows what was in place just then. An empty return means the start
        // succeeded; a text is taken as the reason it failed.
        recordStart = [this](const fs::path& program, const std::vector<std::string>& argv) {
            std::lock_guard lock(mutex);
            started = program.string() + " " + readFile(program.parent_path() / "share" / "VERSION");
            startedArgs = argv;
            done.notify_all();
            return std::string();
        };
        settings.startProgram = recordStart;
    }

    void TearDown() override {
        state.reset();  // joins the updater's threads before the server goes
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    // A package: the program folder of `version`, tarred and gzipped.
    std::string makePackage(const std::string& version, const std::string& extraTarArgs = "") {
        // The folder stays between calls for the same version, so extra files a test puts there
        // end up in the package. The program and VERSION are written afresh on each call, so a
        // test that wants them absent or changed has to say so through the tar arguments.
        const fs::path dir = tmp / ("pkg-" + version);
        writeFile(dir / "zembu-desktop", "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
        writeFile(dir / "share" / "VERSION", version);
        const fs::path out = tmp / ("pkg-" + version + ".tar.gz");
        SpawnOptions tar;
        tar.program = "/bin/sh";
        // The paths are quoted for the shell but extraTarArgs is not, so it can hold several
        // arguments.
        tar.args = {"-c", "tar -czf '" + out.string() + "' -C '" + dir.string() + "' " + extraTarArgs + " ."};
        auto run = runProcess(tar, std::chrono::seconds(60));
        EXPECT_EQ(run.status, 0) << run.output;
        return readFile(out);
    }

    // Runs the signing tool with the extra options placed between its command word and the key
    // file. Its output becomes a string inside the feed's JSON, where a line break is not allowed,
    // so trailing newlines are removed.
    std::string sign(const std::string& bytes, std::vector<std::string> extra = {}) {
        const fs::path file = tmp / "to-sign";
        writeFile(file, bytes);
        SpawnOptions opts;
        opts.program = ZEMBU_UPDATE_SIGN;
        opts.args = {"sign"};
        opts.args.insert(opts.args.end(), extra.begin(), extra.end());
        opts.args.push_back((fs::path(ZEMBU_TEST_KEY_DIR) / "test_key.key").string());
        opts.args.push_back(file.string());
        auto run = runProcess(opts, std::chrono::seconds(60));
        EXPECT_EQ(run.status, 0) << run.output;
        while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
        return run.output;
    }

    // Publishes `version` in the feed, its package at /pkg/<version>.
    void publish(const std::string& version, const std::string& package, const std::string& signature) {
        // Package and signature come in separately, so a test can publish bytes that the signature
        // does not fit.
        const std::string pkgPath = "/pkg/" + version + ".tar.gz";
        server.set(pkgPath, {200, package});
        publishFeed(version, server.url(pkgPath), signature);
    }
    void publish(const std::string& version) {
        auto package = makePackage(version);
        publish(version, package, sign(package));
    }
    void publishFeed(const std::string& version, const std::string& url, const std::string& signature) {
        // The values are pasted in without escaping, so none of them may hold a quote, a backslash
        // or a line break.
        server.set(feedPath, {200, R"({"version":")" + version + R"(","notes":"n","pub_date":"2024-05-01T00:00:00Z",)"
                                   R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":")" + signature +
                                   R"("}}})"});
    }
    // Counts requests and not finished downloads: the server counts before it answers, so a
    // stalled or broken-off transfer is included.
    int packageHits(const std::string& version) { return server.hits("/pkg/" + version + ".tar.gz"); }

    std::string log() { return readFile(state->logPath); }

    // Waits (bounded) for a line of the shell log that contains `text`.
    bool waitForLog(const std::string& text) {
        // 600 rounds of 50 ms give the line about 30 seconds to appear, and the wait ends as soon
        // as it does.
        for (int i = 0; i < 600; ++i) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Starts a refresh and returns once lastLine is in the log, so lastLine should be the last
    // thing that refresh writes. A line already in the log from before would match at once. The
    // ASSERT leaves this helper only, and the calling test goes on after a failure.
    void backgroundRefresh(const std::string& lastLine) {
        update::startUpdateRefresh(window, *state, settings);
        ASSERT_TRUE(waitForLog(lastLine)) << log();
    }

    // restart_to_update: the reply's error, or "started <program> <VERSION>".
    std::string restart() {
        // Filled by the callback when the restart fails. When it succeeds, recordStart runs
        // instead, and either of them wakes the wait below.
        std::optional<std::string> reply;
        update::restartToUpdate(window, *state, [&](platform::IpcResult r) {
            std::lock_guard lock(mutex);
            reply = std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "a JSON answer";
            done.notify_all();
        }, settings);
        std::unique_lock lock(mutex);
        EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return reply || !started.empty(); }));
        // A recorded start wins over a reply and is not cleared between calls, so a test can
        // restart again after a failure, but a successful restart has to be its last.
        if (!started.empty()) return "started " + started;
        return reply.value_or("no answer");
    }

    fs::path tmp;
    fs::path programDir;
    LoopbackHttpServer server;
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
    std::shared_ptr<UpdateState> state;
    UpdaterSettings settings;
    // Kept apart from settings, so a test can try a failing start and then put the working one
    // back.
    decltype(settings.startProgram) recordStart;
    // Guards started, startedArgs and the reply inside restart(), which the updater's callbacks
    // write while the test waits on done.
    std::mutex mutex;
    std::condition_variable done;
    std::string started;
    std::vector<std::string> startedArgs;
};

TEST_F(UpdaterTest, SameVersionDownloadsNothing) {
    publish("1.1.0");
    EXPECT_EQ(restart(), "No update is available for this platform yet");
    EXPECT_EQ(packageHits("1.1.0"), 0);
    // Being up to date is neither a failure nor a refusal, so nothing is logged and no event is
    // sent. The version 1.1.0+rebuilt, in contrast, is refused in the test of older or equal
    // releases.
    EXPECT_EQ(log(), "");
    EXPECT_EQ(readFile(programDir / "share" / "VERSION"), "1.1.0");
    EXPECT_TRUE(window->eventsNamed("zembu:update-refused").empty()) << "nothing to tell the page";
}

TEST_F(UpdaterTest, FeedWithoutThisPlatformIsNoUpdate) {
    // The feed is valid and its version is newer, but it has only a windows entry, so the answer
    // is the same as when the copy is up to date.
    server.set(feedPath, {200, R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"https://a.test/x","signature":"s"}}})"});
    EXPECT_EQ(restart(), "No update is available for this platform yet");
}

// A downgrade: a real, well-signed release that is not newer than this copy.
// Whoever controls the feed (a mirror, ZEMBU_UPDATE_ENDPOINT) must not be
// able to take a copy back to a release with known holes.
TEST_F(UpdaterTest, OlderOrEqualReleasesAreRefused) {
    struct Row {
        const char* version;
        const char* want;
    };
    // 1.1.0-rc.1 ranks below 1.1.0 because it is a pre-release of it. 1.1.0+rebuilt differs only
    // in build metadata, which does not count in the order, so it is the same release and not a
    // newer one.
    const Row rows[] = {
        {"1.0.0", "the feed offers 1.0.0, older than this copy's 1.1.0; not installed"},
        {"0.0.9", "the feed offers 0.0.9, older than this copy's 1.1.0; not installed"},
        {"1.1.0-rc.1", "the feed offers 1.1.0-rc.1, older than this copy's 1.1.0; not installed"},
        {"1.1.0+rebuilt", "the feed offers 1.1.0+rebuilt, the same release as this copy's 1.1.0; not installed"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.version);
        // A state runs its background refresh once, so each row needs a new one. The log name
        // carries the version, which lets the row compare its whole log exactly.
        state = std::make_shared<UpdateState>();
        state->logPath = tmp / "data" / ("shell-" + std::string(r.version) + ".log");
        window = std::make_shared<RecordingWindow>();
        publish(r.version);
        const std::string want = std::string("desktop update refused: ") + r.want;
        backgroundRefresh(want);
        EXPECT_EQ(restart(), want);
        // The refusal stands there twice: once from the background refresh and once from the check
        // that restart makes.
        EXPECT_EQ(log(), want + "\n" + want + "\n");
        EXPECT_EQ(packageHits(r.version), 0) << "nothing of it is downloaded";
        EXPECT_TRUE(window->eventsNamed("zembu:update-staged").empty());
        EXPECT_TRUE(window->eventsNamed("zembu:update-progress").empty());
        auto refused = window->eventsNamed("zembu:update-refused");
        ASSERT_FALSE(refused.empty());
        // The page gets the bare reason, without the "desktop update refused: " that begins the
        // log line and the reply.
        EXPECT_EQ(boost::json::parse(refused.back().second),
                  (boost::json::object{{"kind", "not-newer"}, {"reason", r.want}}));
        EXPECT_EQ(readFile(programDir / "share" / "VERSION"), "1.1.0");
        // The folder for the earlier version appears only through a swap, so its absence shows
        // that none was made.
        EXPECT_FALSE(fs::exists(previousFolder(programDir)));
        // A page that loads later hears it too.
        {
            std::lock_guard lock(window->mutex);
            // Emptied so that the count below sees only what announceStagedUpdate sends.
            window->events.clear();
        }
        announceStagedUpdate(*window, *state);
        EXPECT_EQ(window->eventsNamed("zembu:update-refused").size(), 1u);
    }
}

// The feed turns to an older release once a newer one is staged: the staged
// one is what restart installs.
TEST_F(UpdaterTest, AnOlderReleaseLaterKeepsTheStagedOne) {
    publish("1.2.0");
    backgroundRefresh("desktop update 1.2.0 downloaded; it installs on restart");
    // Restart reads the feed again and now finds a release older than the running 1.1.0. That is
    // logged, but the staged 1.2.0 stays the one to install.
    publish("1.0.0");
    EXPECT_EQ(restart(), "started " + (programDir / "zembu-desktop").string() + " 1.2.0");
    EXPECT_NE(log().find("desktop update refused: the feed offers 1.0.0, older than this copy's 1.1.0; not installed; "
                         "keeping the staged one\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(packageHits("1.0.0"), 0);
    // With a staged release to install there is nothing to tell the page, so the refusal shows in
    // the log alone.
    EXPECT_TRUE(window->eventsNamed("zembu:update-refused").empty());
}

TEST_F(UpdaterTest, StagedReleaseIsInstalledWithoutASecondDownload) {
    publish("1.2.0");
    backgroundRefresh("desktop update 1.2.0 downloaded; it installs on restart");

    // The before-exit hook stops the children the shell holds.
    std::error_code ec;
    SpawnOptions sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"300"};
    sleeper.out = StdioMode::null;
    **state->bridgeProcess.lock() = spawnProcess(sleeper, ec);
    ASSERT_FALSE(ec);
    // Read before the restart, because afterwards the slot is empty and the pid can no longer be
    // asked for.
    const pid_t bridgePid = (*state->bridgeProcess.lock())->value().pid();

    EXPECT_EQ(restart(), "started " + (programDir / "zembu-desktop").string() + " 1.2.0");
    EXPECT_EQ(packageHits("1.2.0"), 1);
    // The feed is read twice, by the refresh and again by the restart, while the package was
    // fetched once and is reused.
    EXPECT_EQ(server.hits(feedPath), 2);
    EXPECT_FALSE(**state->bridgeProcess.lock());
    // Signal 0 sends nothing and only asks whether the process exists. A child that has ended but
    // was not waited for would still count as existing, so this also shows that it was reaped.
    EXPECT_NE(::kill(bridgePid, 0), 0) << "the bridge was stopped before the new program started";
    EXPECT_EQ(readFile(previousFolder(programDir) / "share" / "VERSION"), "1.1.0");
    // The new program gets the arguments this test process was itself started with.
    EXPECT_EQ(startedArgs, runningProgramArguments());
    // Nothing is left beside the folders.
    std::vector<std::string> beside;
    for (auto& e : fs::directory_iterator(programDir.parent_path())) beside.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before the comparison.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"zembu", "zembu.old"}));
}

TEST_F(UpdaterTest, FailedDownloadKeepsTheStagedRelease) {
    publish("1.2.0");
    backgroundRefresh("desktop update 1.2.0 downloaded; it installs on restart");
    // 1.2.1 is newer than the staged 1.2.0, so a download is tried. The server has no such path
    // and answers 404, and the failure must not cost the release that is already staged.
    publishFeed("1.2.1", server.url("/pkg/missing.tar.gz"), "c2ln");
    EXPECT_EQ(restart(), "started " + (programDir / "zembu-desktop").string() + " 1.2.0");
    EXPECT_NE(log().find("downloading desktop update 1.2.1\n"
                         "desktop update download failed: Download request failed with status: 404; keeping the staged one\n"),
              std::string::npos)
        << log();
}

TEST_F(UpdaterTest, FailedRecheckKeepsTheStagedRelease) {
    publish("1.2.0");
    backgroundRefresh("desktop update 1.2.0 downloaded; it installs on restart");
    // The feed itself now fails. Unlike a failed download, this leaves the restart without knowing
    // whether anything newer exists, and it still installs what it has.
    server.set(feedPath, {500, "oops"});
    EXPECT_EQ(restart(), "started " + (programDir / "zembu-desktop").string() + " 1.2.0");
    EXPECT_NE(log().find("desktop update recheck failed, keeping the staged one: the update feed answered with status 500\n"),
              std::string::npos)
        << log();
}

TEST_F(UpdaterTest, FeedDownIsACheckFailure) {
    // A server that is started and destroyed again leaves the address of a port where nothing
    // listens any more, so the connection fails at once.
    LoopbackHttpServer* gone = new LoopbackHttpServer;
    settings.endpoint = gone->url(feedPath);
    delete gone;
    backgroundRefresh("desktop update check failed: ");
    const std::string reply = restart();
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(reply.rfind("desktop update check failed: Couldn't connect to server", 0), 0u) << reply;
    EXPECT_NE(log().find(reply + "\n"), std::string::npos) << "the failure is logged too";
}

TEST_F(UpdaterTest, DownloadFailuresWithNothingStaged) {
    struct Row {
        const char* name;
        std::function<void()> publishIt;
        const char* want;
    };
    const std::string package = makePackage("1.2.0");
    // Each publishIt runs just before its row's restart and overwrites the routes of the row
    // before. The foreign id row signs with the right key but writes another id into the
    // signature. The deadline row comes last because it shortens downloadDeadline for whatever
    // would follow: half the package arrives, then the server stalls for 30 seconds against a
    // limit of 300 ms.
    const Row rows[] = {
        {"status", [&] { publishFeed("1.2.0", server.url("/nothing"), sign(package)); },
         "desktop update download failed: Download request failed with status: 404"},
        {"tampered package", [&] { publish("1.2.0", package + "x", sign(package)); },
         "desktop update download failed: the package's signature does not match its contents"},
        {"foreign key id", [&] { publish("1.2.0", package, sign(package, {"--key-id", "0011223344556677"})); },
         "desktop update download failed: the package was signed with key 0011223344556677"},
        {"bad signature text", [&] { publish("1.2.0", package, "bm90IGEgc2lnbmF0dXJl"); },
         "desktop update download failed: the signature is not in minisign format"},
        {"deadline", [&] {
             publish("1.2.0", package, sign(package));
             server.set("/pkg/1.2.0.tar.gz", {200, package, std::chrono::seconds(30)});
             settings.downloadDeadline = std::chrono::milliseconds(300);
         },
         "desktop update download timed out"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        r.publishIt();
        const std::string reply = restart();
        EXPECT_EQ(reply.rfind(r.want, 0), 0u) << reply;
        // The rows share one state and one log, so the two lines are searched for together instead
        // of comparing the whole text. A row can rely on that state because none of them stages
        // anything.
        EXPECT_NE(log().find("downloading desktop update 1.2.0\n" + reply + "\n"), std::string::npos) << log();
        EXPECT_EQ(readFile(programDir / "share" / "VERSION"), "1.1.0");
        EXPECT_TRUE(window->eventsNamed("zembu:update-staged").empty());
    }
}

TEST_F(UpdaterTest, TimedOutDownloadKeepsTheStagedRelease) {
    publish("1.2.0");
    backgroundRefresh("desktop update 1.2.0 downloaded; it installs on restart");
    const auto package = makePackage("1.2.1");
    publish("1.2.1", package, sign(package));
    // Replaces the route that publish just set with a stalling one. Half of 1.2.1 arrives before
    // the 300 ms run out, and that half must not take the place of the complete 1.2.0.
    server.set("/pkg/1.2.1.tar.gz", {200, package, std::chrono::seconds(30)});
    settings.downloadDeadline = std::chrono::milliseconds(300);
    EXPECT_EQ(restart(), "started " + (programDir / "zembu-desktop").string() + " 1.2.0");
    EXPECT_NE(log().find("desktop update download timed out; keeping the staged one\n"), std::string::npos) << log();
}

TEST_F(UpdaterTest, ProgressAndStagedEvents) {
    const auto package = makePackage("1.2.0");
    publish("1.2.0", package, sign(package));
    backgroundRefresh("desktop update 1.2.0 downloaded; it installs on restart");
    auto progress = window->eventsNamed("zembu:update-progress");
    // At least a first report with nothing received and a last one with the full size; how many
    // lie between depends on how the bytes arrive.
    ASSERT_GE(progress.size(), 2u);
    auto first = boost::json::parse(progress.front().second).as_object();
    EXPECT_EQ(first.at("version"), "1.2.0");
    EXPECT_EQ(first.at("received"), 0);
    auto last = boost::json::parse(progress.back().second).as_object();
    EXPECT_EQ(last.at("received").to_number<std::uint64_t>(), package.size());
    EXPECT_EQ(last.at("total").to_number<std::uint64_t>(), package.size());
    std::uint64_t previous = 0;
    for (auto& [name, payload] : progress) {
        auto received = boost::json::parse(payload).at("received").to_number<std::uint64_t>();
        // Reports may repeat a value but must not go backwards.
        EXPECT_GE(received, previous);
        previous = received;
    }
    auto staged = window->eventsNamed("zembu:update-staged");
    ASSERT_EQ(staged.size(), 1u);
    // Both sides are parsed, so spacing in the payload does not matter.
    EXPECT_EQ(boost::json::parse(staged[0].second), boost::json::parse(R"({"version":"1.2.0"})"));

    // A page that loads later is told again.
    announceStagedUpdate(*window, *state);
    staged = window->eventsNamed("zembu:update-staged");
    ASSERT_EQ(staged.size(), 2u);
    EXPECT_EQ(boost::json::parse(staged[1].second), boost::json::parse(R"({"version":"1.2.0"})"));
}

TEST_F(UpdaterTest, NothingStagedIsNothingToAnnounce) {
    announceStagedUpdate(*window, *state);
    EXPECT_TRUE(window->eventsNamed("zembu:update-staged").empty());
}

TEST_F(UpdaterTest, RestartWaitsForTheRunningRefresh) {
    const auto package = makePackage("1.2.0");
    publish("1.2.0", package, sign(package));
    // The 700 ms stall keeps the refresh in the middle of its download while restart is called.
    // Waiting for the log line first makes sure that the download has begun.
    server.set("/pkg/1.2.0.tar.gz", {200, package, std::chrono::milliseconds(700)});
    update::startUpdateRefresh(window, *state, settings);
    ASSERT_TRUE(waitForLog("downloading desktop update 1.2.0"));
    EXPECT_EQ(restart(), "started " + (programDir / "zembu-desktop").string() + " 1.2.0");
    // One request shows that the restart waited for the running download and used its result
    // instead of fetching the package itself.
    EXPECT_EQ(packageHits("1.2.0"), 1);
}

TEST_F(UpdaterTest, BackgroundRefreshRunsOncePerLaunch) {
    publish("1.2.0");
    backgroundRefresh("desktop update 1.2.0 downloaded; it installs on restart");
    update::startUpdateRefresh(window, *state, settings);
    // Any thread the second call might have started is stopped before the hits are counted, so the
    // number can no longer change.
    state->updateThreads.stopAll();
    EXPECT_EQ(server.hits(feedPath), 1);
}

TEST_F(UpdaterTest, UnavailableWithoutKeyOrFeed) {
    struct Row {
        const char* name;
        std::function<void(UpdaterSettings&)> change;
        const char* want;
    };
    const Row rows[] = {
        {"no key", [](UpdaterSettings& s) { s.publicKey.clear(); },
         "desktop updater unavailable: no update signing key is built into this program"},
        {"no feed", [](UpdaterSettings& s) { s.endpoint.clear(); }, "desktop updater unavailable: no update feed is configured"},
        {"bad key", [](UpdaterSettings& s) { s.publicKey = "bm90IGEga2V5"; },
         "desktop updater unavailable: the built-in update key is unusable: "},
        {"plain http feed", [](UpdaterSettings& s) { s.endpoint = "http://updates.example.test/desktop/latest.json"; },
         "desktop updater unavailable: the update feed endpoint "},
        // Last: the marker stays. The .deb's copy is the package manager's to update.
        {"system package", [](UpdaterSettings& s) { writeFile(s.programDir / ".managed-by-package", ""); },
         "desktop updater unavailable: this copy of Zembu ("},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row changes a copy, which is swapped in because restart() reads the member, and
        // swapped out again so that the next row starts from good settings.
        UpdaterSettings s = settings;
        r.change(s);
        std::swap(s, settings);
        const std::string reply = restart();
        std::swap(s, settings);
        EXPECT_EQ(reply.rfind(r.want, 0), 0u) << reply;
    }
    // All rows were turned away before the network was touched: the feed was not asked for once.
    EXPECT_EQ(server.hits(feedPath), 0);
}

TEST_F(UpdaterTest, RefusedPackagesLeaveTheProgramAlone) {
    struct Row {
        const char* name;
        std::function<std::string()> package;
        const char* want;
    };
    // makePackage writes a fresh executable program each time, so removing it or changing its mode
    // beforehand has no effect. The rows leave it out with --exclude, or strip its execute bits
    // with --mode, as the archive is written. The outside entry needs --absolute-names because tar
    // would otherwise drop the leading slash and make the path harmless.
    const Row rows[] = {
        {"no program", [&] {
             fs::remove(tmp / "pkg-1.2.0" / "zembu-desktop");
             writeFile(tmp / "pkg-1.2.0" / "share" / "VERSION", "1.2.0");
             return makePackage("1.2.0", "--exclude=./zembu-desktop");
         },
         "desktop update failed: the package holds no executable zembu-desktop"},
        {"program not executable", [&] {
             makePackage("1.2.0");
             fs::permissions(tmp / "pkg-1.2.0" / "zembu-desktop", fs::perms(0644));
             return makePackage("1.2.0", "--mode=a-x");
         },
         "desktop update failed: the package holds no executable zembu-desktop"},
        {"entry outside", [&] {
             writeFile(tmp / "evil", "x");
             return makePackage("1.2.0", "--absolute-names '" + (tmp / "evil").string() + "'");
         },
         "desktop update failed: the package has an entry outside its folder"},
        {"symlink outside", [&] {
             fs::create_directories(tmp / "pkg-1.2.0");
             // create_symlink fails when the name exists, and the package folder is reused, so the
             // link is removed both before and after the archive is made.
             fs::remove(tmp / "pkg-1.2.0" / "home");
             fs::create_symlink("/home", tmp / "pkg-1.2.0" / "home");
             auto p = makePackage("1.2.0");
             fs::remove(tmp / "pkg-1.2.0" / "home");
             return p;
         },
         "desktop update failed: the package has a symlink pointing outside its folder"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new state for each row, so that nothing staged by the row before can be used in place
        // of this row's package of the same version.
        state = std::make_shared<UpdateState>();
        state->logPath = tmp / "data" / "shell.log";
        const auto package = r.package();
        // The signature is made over the finished package and fits it, so the refusal has to come
        // from looking at the contents.
        publish("1.2.0", package, sign(package));
        const std::string reply = restart();
        EXPECT_EQ(reply.rfind(r.want, 0), 0u) << reply;
        EXPECT_NE(log().find(reply + "\n"), std::string::npos);
        EXPECT_EQ(readFile(programDir / "share" / "VERSION"), "1.1.0");
        std::vector<std::string> beside;
        for (auto& e : fs::directory_iterator(programDir.parent_path())) beside.push_back(e.path().filename().string());
        // Just the program folder: a refused package leaves neither a partly unpacked folder nor
        // one for the earlier version beside it.
        EXPECT_EQ(beside, (std::vector<std::string>{"zembu"}));
        EXPECT_FALSE(fs::exists(tmp / "evil-written"));
    }
}

// A package written by python's tarfile, whose pax headers can say what tar
// itself never writes. `entries` is python: a list of (TarInfo, data) pairs.
std::string craftedPackage(const fs::path& tmp, const std::string& entries) {
    const fs::path script = tmp / "craft.py";
    const fs::path out = tmp / "crafted.tar.gz";
    // In the script, f() makes one entry, and its extra keywords set further fields such as type,
    // linkname or pax_headers. Only regular files get a size and data. The variable program is a
    // valid executable that rows put first, so that a refusal cannot be blamed on a package
    // without one.
    writeFile(script,
              "import io, sys, tarfile\n"
              "def f(name, data=b'x', mode=0o644, **kw):\n"
              "    t = tarfile.TarInfo(name); t.mode = mode\n"
              "    for k, v in kw.items(): setattr(t, k, v)\n"
              "    t.size = len(data) if t.isreg() else 0\n"
              "    return t, data\n"
              "program = f('zembu-desktop', b'#!/bin/sh\\necho 1.2.0\\n', 0o755)\n"
              "entries = " + entries + "\n"
              "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT) as tar:\n"
              "    for t, data in entries: tar.addfile(t, io.BytesIO(data) if t.isreg() else None)\n");
    SpawnOptions py;
    py.program = "python3";
    py.args = {script.string(), out.string()};
    // Python reports errors on standard error; merged into the output, they show up in the message
    // of a failed check.
    py.err = StdioMode::merge;
    auto run = runProcess(py, std::chrono::seconds(60));
    EXPECT_EQ(run.status, 0) << run.output;
    return readFile(out);
}

TEST_F(UpdaterTest, CraftedPackagesAreRefusedByTheReaderThatUnpacks) {
    struct Row {
        const char* name;
        std::string entries;
        const char* want;
    };
    // The set-id row has no separate program because the program is itself the entry under test.
    // In the symlink folder row, lib points at the package's own root, so lib/zembu-desktop would
    // land on the program: the link stays inside, and it is the write through it that is refused.
    const Row rows[] = {
        // GNU tar and libarchive both take the pax GNU.sparse.name over the path.
        {"renamed out by GNU.sparse.name",
         "[program, f('fine.txt', pax_headers={'GNU.sparse.name': '../escaped.txt'})]",
         "desktop update failed: the package has an entry outside its folder"},
        {"renamed onto a symlink's folder",
         "[program, f('lib', type=tarfile.SYMTYPE, linkname='.'), "
         "f('fine.txt', pax_headers={'GNU.sparse.name': 'lib/zembu-desktop'})]",
         "desktop update failed: the package writes \"lib/zembu-desktop\" through a symlink"},
        {"device", "[program, f('null', type=tarfile.CHRTYPE, devmajor=1, devminor=3)]",
         "desktop update failed: the package has an entry that is no file, folder or link"},
        {"fifo", "[program, f('pipe', type=tarfile.FIFOTYPE)]",
         "desktop update failed: the package has an entry that is no file, folder or link"},
        {"hard link out", "[program, f('passwd', type=tarfile.LNKTYPE, linkname='/etc/passwd')]",
         "desktop update failed: the package has a hard link to something outside it"},
        {"absolute symlink", "[program, f('etc', type=tarfile.SYMTYPE, linkname='/etc')]",
         "desktop update failed: the package has a symlink pointing outside its folder"},
        {"set-id", "[f('zembu-desktop', b'#!/bin/sh\\n', 0o4755)]",
         "desktop update failed: the package has a set-id entry"},
        // pax records rename what the header says; the check sees the new names.
        {"renamed out by pax path", "[program, f('fine.txt', pax_headers={'path': '../escaped.txt'})]",
         "desktop update failed: the package has an entry outside its folder"},
        {"symlink retargeted by pax linkpath",
         "[program, f('docs', type=tarfile.SYMTYPE, linkname='VERSION', pax_headers={'linkpath': '../..'})]",
         "desktop update failed: the package has a symlink pointing outside its folder"},
        {"hard link retargeted by pax linkpath",
         "[program, f('copy', type=tarfile.LNKTYPE, linkname='zembu-desktop', pax_headers={'linkpath': '/etc/passwd'})]",
         "desktop update failed: the package has a hard link to something outside it"},
        {"sparse", "[program, f('holes', pax_headers={'GNU.sparse.size': '8192', 'GNU.sparse.numblocks': '1', "
                   "'GNU.sparse.offset': '4096', 'GNU.sparse.numbytes': '1'})]",
         "desktop update failed: the package has a sparse entry"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        state = std::make_shared<UpdateState>();
        state->logPath = tmp / "data" / "shell.log";
        const auto package = craftedPackage(tmp, r.entries);
        publish("1.2.0", package, sign(package));
        const std::string reply = restart();
        EXPECT_EQ(reply.rfind(r.want, 0), 0u) << reply;
        EXPECT_EQ(readFile(programDir / "share" / "VERSION"), "1.1.0");
        std::vector<std::string> beside;
        for (auto& e : fs::directory_iterator(programDir.parent_path())) beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, (std::vector<std::string>{"zembu"}));
        // Packages are unpacked in a folder beside the program's, so a path of ../escaped.txt
        // would have landed here.
        EXPECT_FALSE(fs::exists(programDir.parent_path() / "escaped.txt"));
    }
    // The same writer's honest package goes in.
    state = std::make_shared<UpdateState>();
    state->logPath = tmp / "data" / "shell.log";
    // Has a folder, a hard link to an earlier file and a relative symlink, to show that these
    // kinds are accepted when they stay inside the package.
    const auto good = craftedPackage(tmp, "[program, f('share/VERSION', b'1.2.0'), f('docs', type=tarfile.DIRTYPE, mode=0o755), "
                                          "f('docs/a.txt'), f('docs/b.txt', type=tarfile.LNKTYPE, linkname='docs/a.txt'), "
                                          "f('latest', type=tarfile.SYMTYPE, linkname='docs/a.txt')]");
    publish("1.2.0", good, sign(good));
    EXPECT_EQ(restart(), "started " + (programDir / "zembu-desktop").string() + " 1.2.0");
    // b.txt is a hard link to a.txt, whose content is the single x that f() uses by default.
    EXPECT_EQ(readFile(programDir / "docs" / "b.txt"), "x");
    EXPECT_EQ(fs::read_symlink(programDir / "latest"), "docs/a.txt");
}

TEST_F(UpdaterTest, DamagedAndOversizedPackagesAreRefused) {
    // The gzip stream stays whole; one byte of the second tar header changes.
    auto badHeader = [&] {
        // A tar file is made of 512-byte blocks. The first is the header of the folder entry,
        // which has no data, so the second header starts at byte 512 and byte 513 is the second
        // character of its name. Flipping one bit there makes the header disagree with its own
        // checksum, while the new gzip wrapper is correct.
        const std::string good = makePackage("1.2.0");
        writeFile(tmp / "good.tar.gz", good);
        SpawnOptions py;
        py.program = "python3";
        py.args = {"-c",
                   "import gzip, sys\n"
                   "d = bytearray(gzip.decompress(open(sys.argv[1], 'rb').read())); d[513] ^= 1\n"
                   "open(sys.argv[2], 'wb').write(gzip.compress(bytes(d)))\n",
                   (tmp / "good.tar.gz").string(), (tmp / "bad.tar.gz").string()};
        py.err = StdioMode::merge;
        auto run = runProcess(py, std::chrono::seconds(60));
        EXPECT_EQ(run.status, 0) << run.output;
        return readFile(tmp / "bad.tar.gz");
    };
    struct Row {
        const char* name;
        std::function<std::string()> package;
        std::size_t maxUnpackedSize;
        const char* want;
    };
    // The first two rows allow 1 MiB, far more than the package needs, so the size limit cannot be
    // what stops them. The last allows 10 bytes, and the program script alone has 21.
    const Row rows[] = {
        {"cut short", [&] { auto p = makePackage("1.2.0"); return p.substr(0, p.size() / 2); }, std::size_t{1} << 20,
         "desktop update failed: unpacking the package failed"},
        {"bad header checksum", badHeader, std::size_t{1} << 20, "desktop update failed: unpacking the package failed"},
        {"larger than allowed", [&] { return makePackage("1.2.0"); }, 10,
         "desktop update failed: the package unpacks to more than the size allowed"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        state = std::make_shared<UpdateState>();
        state->logPath = tmp / "data" / "shell.log";
        settings.maxUnpackedSize = r.maxUnpackedSize;
        const auto package = r.package();
        // Signed after the damage was done, so the download passes its signature check and the
        // failure comes from the unpacking.
        publish("1.2.0", package, sign(package));
        const std::string reply = restart();
        EXPECT_EQ(reply.rfind(r.want, 0), 0u) << reply;
        EXPECT_EQ(readFile(programDir / "share" / "VERSION"), "1.1.0");
        std::vector<std::string> beside;
        for (auto& e : fs::directory_iterator(programDir.parent_path())) beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, (std::vector<std::string>{"zembu"}));
    }
}

// The swap takes the whole folder: a file that is not ours (as in an install
// into /usr/local/bin) would go with it. Refused before anything downloads,
// whatever the package carries.
TEST_F(UpdaterTest, AFolderWithFilesThatAreNotOursIsNotSwapped) {
    struct Row {
        const char* name;
        std::vector<std::string> planted;
        bool packageCarriesThem;  // a package naming the user's files does not make them ours
        const char* shown;        // as the message names them
    };
    // The message names top-level entries, so lib/libfoo.so is shown as lib. It lists three names
    // at most: of the five in the last row, a, b and c are named and the other two are counted.
    const Row rows[] = {
        {"another program", {"other-tool"}, false, "other-tool"},
        {"carried by the package", {"other-tool"}, true, "other-tool"},
        {"a hidden file", {".notes"}, false, ".notes"},
        {"a folder", {"lib/libfoo.so"}, true, "lib"},
        {"many", {"a", "b", "c", "d", "e"}, false, "a, b, c, and 2 more"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        state = std::make_shared<UpdateState>();
        state->logPath = tmp / "data" / ("shell-" + std::string(r.name) + ".log");
        window = std::make_shared<RecordingWindow>();
        for (const auto& f : r.planted) writeFile(programDir / f, "the user's\n");
        // Goes into the folder that makePackage packs, before publish calls it. The text differs
        // from the user's, so the check further down would notice if the package's file had been
        // put in its place.
        if (r.packageCarriesThem)
            for (const auto& f : r.planted) writeFile(tmp / "pkg-1.2.0" / f, "the package's\n");
        publish("1.2.0");
        const std::string reason = "the program folder " + programDir.string() +
                                   " also holds files that are not Zembu's (" + r.shown +
                                   "); install Zembu in a folder of its own to update it";
        const std::string want = "desktop updater unavailable: " + reason;
        backgroundRefresh(want);
        EXPECT_EQ(restart(), want);
        EXPECT_EQ(packageHits("1.2.0"), 0) << "nothing downloads for a folder that cannot be swapped";
        auto refused = window->eventsNamed("zembu:update-refused");
        ASSERT_FALSE(refused.empty());
        // The reason is the text after "desktop updater unavailable: ", and the kind lets the page
        // tell this refusal from one about the version.
        EXPECT_EQ(boost::json::parse(refused.back().second),
                  (boost::json::object{{"kind", "foreign-files"}, {"reason", reason}}));
        EXPECT_EQ(readFile(programDir / "share" / "VERSION"), "1.1.0");
        for (const auto& f : r.planted) EXPECT_EQ(readFile(programDir / f), "the user's\n") << f;
        std::vector<std::string> beside;
        for (auto& e : fs::directory_iterator(programDir.parent_path())) beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, (std::vector<std::string>{"zembu"}));
        // Removes the top-level entry, so lib goes as a whole and not just the file inside it.
        // What stayed behind would count as foreign in the next row.
        for (const auto& f : r.planted) fs::remove_all(programDir / fs::path(f).begin()->string());
        // Otherwise the files planted for this row would be packed into the packages of the rows
        // that follow.
        fs::remove_all(tmp / "pkg-1.2.0");
    }
    // Our other programs and share/ are ours.
    state = std::make_shared<UpdateState>();
    state->logPath = tmp / "data" / "shell.log";
    writeFile(programDir / "zembu-hook", "#!/bin/sh\n", fs::perms(0755));
    writeFile(programDir / "zembu-desktop-bridge", "#!/bin/sh\n", fs::perms(0755));
    writeFile(programDir / "share" / "applications" / "dev.zembu.desktop.desktop", "[Desktop Entry]\n");
    // The package published by the last row is still on the server, although the folder it was
    // made from is gone.
    EXPECT_EQ(restart(), "started " + (programDir / "zembu-desktop").string() + " 1.2.0");
}

// A file that appears after the package was staged is still found: the
// install checks again just before the swap.
TEST_F(UpdaterTest, AForeignFileAppearingAfterStagingStopsTheInstall) {
    publish("1.2.0");
    backgroundRefresh("desktop update 1.2.0 downloaded; it installs on restart");
    // The refresh has passed its own check by now, so only a second look at restart can find this
    // file.
    writeFile(programDir / "other-tool", "the user's\n");
    const std::string want = "desktop updater unavailable: the program folder " + programDir.string() +
                             " also holds files that are not Zembu's (other-tool); install Zembu in a folder of "
                             "its own to update it";
    EXPECT_EQ(restart(), want);
    EXPECT_EQ(readFile(programDir / "other-tool"), "the user's\n");
    // And the swap's own check, for a file that comes between the two.
    auto unpacked = unpackBeside(programDir, makePackage("1.2.0"), settings.maxUnpackedSize);
    ASSERT_TRUE(std::holds_alternative<std::string>(unpacked));
    // unpackBeside returns the bare reason, so the prefix that the updater puts before it is cut
    // off for the comparison.
    EXPECT_EQ(std::get<std::string>(unpacked), want.substr(std::string("desktop updater unavailable: ").size()));
    std::vector<std::string> beside;
    for (auto& e : fs::directory_iterator(programDir.parent_path())) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, (std::vector<std::string>{"zembu"}));
}

// The install script and the updater must agree on what is ours: the user
// installs with the one and updates with the other. The real script runs
// on a real archive in a home of its own.
TEST_F(UpdaterTest, TheInstallScriptAndTheUpdaterAgreeOnWhatIsOurs) {
    const fs::path stage = tmp / "archive";
    for (const char* p : {"zembu-desktop", "zembu-desktop-bridge", "zembu-hook"})
        writeFile(stage / p, "#!/bin/sh\necho 'zembu-desktop 1.2.0'\n", fs::perms(0755));
    SpawnOptions tar;
    tar.program = "tar";
    tar.args = {"-czf", (tmp / "archive.tar.gz").string(), "-C", stage.string(), "."};
    ASSERT_EQ(runProcess(tar, std::chrono::seconds(60)).status, 0);
    struct Row {
        const char* name;
        bool ours;
    };
    // The name alone decides: share passes even though it is planted as a plain file, and
    // zembu-desktop.bak fails although it begins like one of ours. The name -n looks like an
    // option to shell commands and must still be treated as a file.
    const Row rows[] = {
        {"zembu-desktop", true}, {"zembu-desktop-bridge", true}, {"zembu-hook", true}, {"share", true},
        {"other-tool", false},   {".hidden", false},             {"VERSION", false},   {"zembu-desktop.bak", false},
        {"lib", false},          {"-n", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path home = tmp / "home";
        // A successful install replaces the application folder, so each row starts from an empty
        // home.
        fs::remove_all(home);
        const fs::path app = home / ".local" / "share" / "zembu";
        writeFile(app / "zembu-desktop", "#!/bin/sh\n", fs::perms(0755));
        writeFile(app / r.name, "planted\n");
        SpawnOptions install;
        install.program = ZEMBU_INSTALL_USER;
        install.args = {(tmp / "archive.tar.gz").string()};
        // Replaces the whole environment, so the script works in this home and not in that of
        // whoever runs the tests.
        install.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
        install.err = StdioMode::merge;
        auto run = runProcess(install, std::chrono::seconds(60));
        ASSERT_FALSE(run.startError);
        ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
        const bool scriptAccepts = WEXITSTATUS(run.status) == 0;
        if (!scriptAccepts) {
            // A refusal has the exit status 1. Any other failure, such as 127 for a command that
            // was not found, must not pass for one.
            EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.output;
            EXPECT_NE(run.output.find("also holds files that are not Zembu's (" + std::string(r.name) + ")"),
                      std::string::npos)
                << run.output;
        }
        EXPECT_EQ(scriptAccepts, r.ours) << run.output;
        writeFile(app / r.name, "planted\n");  // the install replaced the folder
        // The updater's check is asked about the same folder and the same name, and an empty
        // answer means that it has no objection.
        EXPECT_EQ(foreignFilesProblem(app).empty(), r.ours) << foreignFilesProblem(app);
    }
}

TEST_F(UpdaterTest, FailedStartPutsTheProgramBack) {
    publish("1.2.0");
    // The start comes after the folders were swapped, so a failure here has to be undone by
    // swapping them back.
    settings.startProgram = [](const fs::path&, const std::vector<std::string>&) { return std::string("exec refused"); };
    EXPECT_EQ(restart(), "desktop update failed: exec refused");
    EXPECT_EQ(readFile(programDir / "share" / "VERSION"), "1.1.0");
    // The earlier version has moved back into place, so no second copy of it remains.
    EXPECT_FALSE(fs::exists(previousFolder(programDir)));
    // The staged release stays for another try.
    settings.startProgram = recordStart;
    EXPECT_EQ(restart(), "started " + (programDir / "zembu-desktop").string() + " 1.2.0");
    // Both restarts together needed one download, because the failed start did not discard the
    // staged package.
    EXPECT_EQ(packageHits("1.2.0"), 1);
}

TEST_F(UpdaterTest, ShutdownEndsAStalledDownload) {
    const auto package = makePackage("1.2.0");
    publish("1.2.0", package, sign(package));
    // Half the package arrives and then nothing for two minutes, so stopShell has to break the
    // transfer off instead of waiting for it.
    server.set("/pkg/1.2.0.tar.gz", {200, package, std::chrono::seconds(120)});
    update::startUpdateRefresh(window, *state, settings);
    ASSERT_TRUE(waitForLog("downloading desktop update 1.2.0"));
    stopShell(*state);
    EXPECT_EQ(log(), "downloading desktop update 1.2.0\n") << "a shutdown is no failure to report";
}

// The whole path with the real exec: a copied program is replaced by the
// package's, which runs from the same place with the same arguments.
TEST_F(UpdaterTest, InstalledProgramReplacesTheRunningOne) {
    const fs::path record = tmp / "record";
    // The packaged program writes down its own path and arguments, one per line, then the restart
    // marker, its working folder and the number of sockets among its open descriptors.
    const std::string script =
        "#!/bin/sh\n"
        "{ printf '%s\\n' \"$0\" \"$@\"; echo \"marker=$ZEMBU_RESTARTED_BY_UPDATE\"; echo \"dir=$(pwd)\";\n"
        "  ls -l /proc/$$/fd | grep -c socket: ; } > '" + record.string() + "'\n"
        "exit 0\n";
    struct Row {
        const char* name;
        bool tampered;
    };
    for (const Row& r : {Row{"signed", false}, Row{"tampered", true}}) {
        SCOPED_TRACE(r.name);
        // The signed row leaves the new version and the earlier one behind, so the whole install
        // folder is rebuilt for the next row.
        fs::remove_all(programDir.parent_path());
        fs::remove(record);
        fs::create_directories(programDir);
        // The probe is the running program here. On success its process becomes the packaged
        // script, so one run covers both programs.
        fs::copy_file(ZEMBU_RESTART_PROBE, programDir / "zembu-desktop");
        writeFile(programDir / "share" / "VERSION", "0.1.0");
        writeFile(tmp / "pkg-1.2.0" / "zembu-desktop", script, fs::perms(0755));
        writeFile(tmp / "pkg-1.2.0" / "share" / "VERSION", "1.2.0");
        SpawnOptions tar;
        tar.program = "tar";
        tar.args = {"-czf", (tmp / "pkg.tar.gz").string(), "-C", (tmp / "pkg-1.2.0").string(), "."};
        ASSERT_EQ(runProcess(tar, std::chrono::seconds(60)).status, 0);
        const std::string package = readFile(tmp / "pkg.tar.gz");
        // Ten extra bytes follow the signed package, so the signature no longer fits what is
        // downloaded.
        publish("1.2.0", r.tampered ? package + std::string(10, '\0') : package, sign(package));

        SpawnOptions probe;
        probe.program = (programDir / "zembu-desktop").string();
        probe.args = {(tmp / "probe.log").string(), "--url", "two words"};
        // Setting env replaces the whole environment, so the current one is copied over first and
        // the feed address is added at the end.
        probe.env.emplace();
        for (char** e = environ; *e; ++e) probe.env->emplace_back(*e);
        probe.env->push_back("ZEMBU_UPDATE_ENDPOINT=" + server.url(feedPath));
        probe.workingDir = tmp.string();
        auto run = runProcess(probe, std::chrono::seconds(60));
        ASSERT_FALSE(run.startError);
        ASSERT_FALSE(run.timedOut);
        ASSERT_TRUE(WIFEXITED(run.status)) << "the probe crashed: " << run.status;
        if (r.tampered) {
            // The probe exits with 3 after printing the error, which shows that it was still the
            // old program that ended.
            EXPECT_EQ(WEXITSTATUS(run.status), 3);
            EXPECT_EQ(run.output, "desktop update download failed: the package's signature does not match its contents\n");
            EXPECT_EQ(readFile(programDir / "share" / "VERSION"), "0.1.0");
            EXPECT_FALSE(fs::exists(previousFolder(programDir)));
            EXPECT_FALSE(fs::exists(record));
            continue;
        }
        // The probe itself returns only 2 or 3, so 0 can come only from the script that replaced
        // it.
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
        // The path is the one the probe was started with, and "two words" is still a single
        // argument. The final 0 is the socket count: the probe's listener was opened without
        // close-on-exec and still did not reach the new program.
        EXPECT_EQ(readFile(record), probe.program + "\n" + probe.args[0] + "\n--url\ntwo words\nmarker=1\ndir=" +
                                        tmp.string() + "\n0\n");
        EXPECT_EQ(readFile(programDir / "share" / "VERSION"), "1.2.0");
        EXPECT_EQ(readFile(previousFolder(programDir) / "share" / "VERSION"), "0.1.0");
        EXPECT_NE(readFile(tmp / "probe.log").find("desktop update 1.2.0 downloaded; it installs on restart\n"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace zembu::shell::update
