/*
 * Carries an update from the feed query to replacing the running process. refreshStagedUpdate is
 * the shared part: it locks the staged-update slot, checks the settings and program folder, asks
 * the feed, downloads and verifies a newer package, and returns the slot still locked. The
 * background refresh then just lets the lock go, while restartToUpdate holds it through the
 * install, so no other refresh can replace the package meanwhile. Failures travel as text, and
 * what the page must know is stored in the slot as well as emitted.
 */
#include "shell/app/update/updater.hpp"

#include <boost/json/serialize.hpp>
#include <cstdlib>

#include "shell/app/core/app_version.hpp"
#include "shell/app/core/shell_log.hpp"
#include "shell/app/update/build_settings.hpp"
#include "shell/app/update/http_fetch.hpp"
#include "shell/app/update/minisign.hpp"
#include "shell/app/update/package_install.hpp"
#include "shell/app/update/semver.hpp"
#include "shell/app/update/update_feed.hpp"
#include "common/or_error.hpp"

namespace zembu::shell {

namespace update {

namespace {

using Clock = std::chrono::steady_clock;

// Exists only once every check in buildUpdater has passed, so its users need not look at the raw
// settings again.
struct Updater {
    PublicKey key;
    SemVer running;
};

// `refusal` is set when the folder itself rules an update out, which the
// page is told.
OrError<Updater> buildUpdater(const UpdaterSettings& settings, std::optional<UpdateNotice>& refusal) {
    // The checks go from the settings to the folder on disk, and the first failure is the answer.
    // Only the two folder checks at the end fill `refusal`; a bad setting leaves it empty, so the
    // page gets no notice of it.
    if (settings.publicKey.empty()) {
        return std::string("no update signing key is built into this program (the ZEMBU_UPDATE_PUBKEY build setting)");
    }
    if (settings.endpoint.empty()) {
        return std::string("no update feed is configured (the ZEMBU_UPDATE_ENDPOINT build setting or environment variable)");
    }
    auto key = parsePublicKey(settings.publicKey);
    if (auto* err = std::get_if<std::string>(&key)) return "the built-in update key is unusable: " + *err;
    // The endpoint may come from the environment, so it must pass the same rule as a package URL:
    // https, or http to a loopback host.
    if (auto problem = fetchUrlProblem(settings.endpoint)) return "the update feed endpoint " + *problem;
    auto running = parseSemVer(settings.runningVersion);
    if (!running) return "the running version \"" + settings.runningVersion + "\" is not a semantic version";
    // install resolves the folder in the same way, so the folder checked here is the one that
    // would be replaced.
    std::filesystem::path programDir = settings.programDir;
    if (programDir.empty()) {
        auto found = runningProgramFolder();
        if (auto* err = std::get_if<std::string>(&found)) return *err;
        programDir = std::get<std::filesystem::path>(found);
    }
    // With an error_code, exists answers false on a filesystem error instead of throwing on the
    // updater's thread.
    std::error_code ec;
    if (std::filesystem::exists(programDir / packageManagedMarker, ec)) {
        refusal = UpdateNotice{"system-package", "this copy of Zembu (" + programDir.string() +
                                                     ") came with a system package; the package manager updates it"};
        return refusal->reason;
    }
    // Checked before anything downloads, and again just before the swap.
    if (auto foreign = foreignFilesProblem(programDir); !foreign.empty()) {
        refusal = UpdateNotice{"foreign-files", foreign};
        return foreign;
    }
    return Updater{std::get<PublicKey>(key), *running};
}

std::string userAgent(const UpdaterSettings& settings) { return "zembu-desktop/" + settings.runningVersion; }

// The feed's answer, or an error text; "" with `stopped` set on shutdown.
FeedAnswer queryFeed(const UpdaterSettings& settings, std::stop_token stop, bool& stopped) {
    // The deadline is a point on the steady clock, so a change of the system's wall time does not
    // move it.
    FetchOptions options{.maxBytes = settings.maxFeedSize,
                         .deadline = Clock::now() + settings.feedDeadline,
                         .userAgent = userAgent(settings),
                         .stop = stop};
    FetchResult got = httpGet(settings.endpoint, options);
    switch (got.outcome) {
        case FetchResult::Outcome::ok:
            break;
        case FetchResult::Outcome::stopped:
            // The string returned with this flag would read as a feed error, so the caller must
            // test `stopped` before it looks at the answer.
            stopped = true;
            return std::string();
        case FetchResult::Outcome::timedOut:
            return "the update feed did not answer within " + std::to_string(settings.feedDeadline.count()) + " ms";
        case FetchResult::Outcome::failed:
            // A nonzero status means the server did answer, for example with 404; with status 0
            // the fetch's own error text is all there is.
            if (got.status != 0) return "the update feed answered with status " + std::to_string(got.status);
            return got.error;
    }
    // A feed may say "nothing new" with no content.
    if (got.status == 204) return NoPackageForPlatform{settings.runningVersion};
    // A 204 has to be dealt with before this call, since a reply without content would fail as
    // invalid JSON.
    return parseFeed(got.body);
}

// Answers an empty string when the signature matches, else the reason. It runs twice for a
// package: after the download and again in install.
std::string verifyPackage(const PublicKey& key, const std::string& signature, std::string_view package) {
    auto sig = parseSignature(signature);
    if (auto* err = std::get_if<std::string>(&sig)) return *err;
    return verifySignature(key, std::get<Signature>(sig), package);
}

// Page events go out at most this often while bytes arrive.
constexpr auto progressInterval = std::chrono::milliseconds(250);

void emitProgress(platform::MainWindow* window, const std::string& version, std::uint64_t received,
                  std::optional<std::uint64_t> total) {
    if (!window) return;
    // "total" starts as null and is overwritten when the size is known, so the page finds the key
    // in each progress event.
    boost::json::object o{{"version", version}, {"received", received}, {"total", nullptr}};
    if (total) o["total"] = *total;
    window->emit("zembu:update-progress", boost::json::serialize(o));
}

void emitNotice(platform::MainWindow& window, const UpdateNotice& notice) {
    window.emit("zembu:update-refused",
                boost::json::serialize(boost::json::object{{"kind", notice.kind}, {"reason", notice.reason}}));
}

void tellPage(platform::MainWindow* window, UpdateState& state, UpdateNotice notice) {
    // Emitting comes first because publishing moves the notice away. The stored copy is what
    // announceStagedUpdate repeats to pages that load later, and it is kept even when there is no
    // window now.
    if (window) emitNotice(*window, notice);
    state.stagedUpdate.publishNotice(std::move(notice));
}

// Meant for offers that are older or the same release; anything but `older` gets the second
// wording. Running 1.2.0 with 1.1.0 in the feed gives "the feed offers 1.1.0, older than this
// copy's 1.2.0; not installed".
std::string notNewerText(const FeedRelease& release, const UpdaterSettings& settings, ReleaseOffer offer) {
    return "the feed offers " + release.version +
           (offer == ReleaseOffer::older ? ", older than" : ", the same release as") + " this copy's " +
           settings.runningVersion + "; not installed";
}

// Tells the caller which output of download to read: `package` is filled only for `staged`,
// `error` only for `failed`. The other two ends carry no text of their own.
enum class DownloadEnd { staged, failed, timedOut, stopped };

DownloadEnd download(const UpdaterSettings& settings, const Updater& updater, const FeedRelease& release,
                     platform::MainWindow* window, std::stop_token stop, std::string& package, std::string& error) {
    // The zero time point stands for "no event sent from the callback yet".
    auto lastEmit = Clock::time_point{};
    std::uint64_t lastReceived = 0;
    std::optional<std::uint64_t> lastTotal;
    FetchOptions options{
        .maxBytes = settings.maxPackageSize,
        .deadline = Clock::now() + settings.downloadDeadline,
        .progress =
            [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                // Recorded before the early returns below, so the closing event knows the total
                // even if the last calls were throttled.
                lastTotal = total;
                // Once an event has gone out, a call with an unchanged byte count has nothing new
                // to show.
                if (received == lastReceived && lastEmit != Clock::time_point{}) return;
                auto now = Clock::now();
                // After an event at 1000 ms, a call at 1200 ms is dropped and one at 1250 ms goes
                // out.
                if (now - lastEmit < progressInterval) return;
                lastEmit = now;
                lastReceived = received;
                emitProgress(window, release.version, received, total);
            },
        .userAgent = userAgent(settings),
        .stop = stop,
    };
    // Shows the page a start at zero before the server answers. It leaves `lastEmit` alone, so it
    // does not hold back the first event from the callback.
    emitProgress(window, release.version, 0, std::nullopt);
    FetchResult got = httpGet(release.url, options);
    switch (got.outcome) {
        case FetchResult::Outcome::stopped:
            return DownloadEnd::stopped;
        case FetchResult::Outcome::timedOut:
            return DownloadEnd::timedOut;
        case FetchResult::Outcome::failed:
            error = got.status != 0 ? "Download request failed with status: " + std::to_string(got.status) : got.error;
            return DownloadEnd::failed;
        case FetchResult::Outcome::ok:
            break;
    }
    // Goes out regardless of the interval, so the page sees the full count. It precedes the
    // signature check: only "zembu:update-staged" means that the package was accepted.
    emitProgress(window, release.version, got.body.size(), lastTotal ? lastTotal : std::optional<std::uint64_t>(got.body.size()));
    // The bytes reach `package` only after this check, so a package that fails it never gets into
    // the slot.
    if (auto problem = verifyPackage(updater.key, release.signature, got.body); !problem.empty()) {
        error = problem;
        return DownloadEnd::failed;
    }
    package = std::move(got.body);
    return DownloadEnd::staged;
}

}  // namespace

// `programDir` and `startProgram` stay empty, which selects the running program's folder and
// replaceProcess. An environment variable that is set but empty leaves the built-in endpoint in
// place.
UpdaterSettings builtInUpdaterSettings() {
    UpdaterSettings s;
    s.runningVersion = std::string(appVersion());
    s.endpoint = std::string(builtInUpdateEndpoint());
    // Harmless to let the environment move the feed: every package is still
    // checked against the built-in key, which nothing at run time changes.
    if (const char* e = std::getenv("ZEMBU_UPDATE_ENDPOINT"); e && *e) s.endpoint = e;
    s.publicKey = std::string(builtInUpdateKey());
    return s;
}

// The lock is held from the feed query to the return. On success it moves to the caller, and the
// slot may still be empty, which means there is nothing to install; on failure it is released with
// the return. Once a release is staged, a failed feed query or download does not discard it.
OrError<StagedUpdateSlot::Lock> refreshStagedUpdate(const UpdaterSettings& settings,
                                                                      platform::MainWindow* window, UpdateState& state,
                                                                      std::stop_token stop) {
    const std::string stoppedText = "desktop update stopped: Zembu is shutting down";
    // This waits while another refresh or an install holds the slot; no lock comes back when
    // shutdown ends the wait.
    auto slot = state.stagedUpdate.acquire(stop);
    if (!slot) return stoppedText;
    // The first dereference gives the lock and the second the optional inside it, so assigning to
    // `staged` changes the slot itself.
    auto& staged = **slot;

    std::optional<UpdateNotice> refusal;
    auto built = buildUpdater(settings, refusal);
    if (auto* err = std::get_if<std::string>(&built)) {
        // This path fails even if a release is already staged, unlike a feed error: a folder that
        // must not be replaced rules out that release too.
        if (refusal) tellPage(window, state, std::move(*refusal));
        return "desktop updater unavailable: " + *err;
    }
    const Updater& updater = std::get<Updater>(built);

    bool stopped = false;
    FeedAnswer feed = queryFeed(settings, stop, stopped);
    if (stopped) return stoppedText;
    if (auto* err = std::get_if<std::string>(&feed)) {
        // The staged package was verified when it was downloaded, so a feed that cannot be read
        // now does not stop restartToUpdate from installing it.
        if (staged) {
            appendShellLog(state, "desktop update recheck failed, keeping the staged one: " + *err);
            return std::move(*slot);
        }
        return "desktop update check failed: " + *err;
    }
    if (std::holds_alternative<NoPackageForPlatform>(feed)) {
        // Clears a refusal left by an earlier refresh, which this answer no longer supports. A
        // staged release remains in the slot.
        state.stagedUpdate.publishNotice(std::nullopt);
        return std::move(*slot);
    }
    auto& release = std::get<FeedRelease>(feed);
    switch (const auto offer = releaseOffer(updater.running, *parseSemVer(release.version))) {
        case ReleaseOffer::newer:
            break;
        case ReleaseOffer::same:
            // Already up to date is a success, not an error; with an empty slot, restartToUpdate
            // turns it into its "No update is available" reply.
            state.stagedUpdate.publishNotice(std::nullopt);
            return std::move(*slot);
        case ReleaseOffer::sameRelease:
        case ReleaseOffer::older: {
            const std::string text = notNewerText(release, settings, offer);
            // A staged release stays what the page offers.
            if (staged) {
                appendShellLog(state, "desktop update refused: " + text + "; keeping the staged one");
                return std::move(*slot);
            }
            // With nothing staged the refusal is the whole outcome, so the page hears it and the
            // caller gets an error.
            tellPage(window, state, UpdateNotice{"not-newer", text});
            return "desktop update refused: " + text;
        }
    }
    state.stagedUpdate.publishNotice(std::nullopt);
    // When the background refresh has staged 1.3.0 and the feed still offers 1.3.0, a restart goes
    // straight to the install without a second download. A different newer version is downloaded
    // and takes its place.
    if (staged && staged->version == release.version) return std::move(*slot);

    appendShellLog(state, "downloading desktop update " + release.version);
    std::string package, error;
    std::string message;
    switch (download(settings, updater, release, window, stop, package, error)) {
        case DownloadEnd::stopped:
            return stoppedText;
        case DownloadEnd::timedOut:
            message = "desktop update download timed out";
            break;
        case DownloadEnd::failed:
            message = "desktop update download failed: " + error;
            break;
        case DownloadEnd::staged:
            // An older staged release is overwritten only here, after the new one is complete and
            // verified. The signature is stored with it because install checks the package again.
            staged = StagedUpdate{release.version, release.signature, std::move(package)};
            appendShellLog(state, "desktop update " + release.version + " downloaded; it installs on restart");
            // Must come before the announcement, which reads the published version rather than the
            // slot.
            state.stagedUpdate.publish(release.version);
            if (window) announceStagedUpdate(*window, state);
            return std::move(*slot);
    }
    // Only a timeout or a failed download gets here. With an earlier release staged, the failure
    // is just logged and the caller can still install that one.
    if (staged) {
        appendShellLog(state, message + "; keeping the staged one");
        return std::move(*slot);
    }
    return message;
}

namespace {

// Installs `update` and starts the new program; "" once the process has
// been replaced, else the error.
std::string install(const UpdaterSettings& settings, UpdateState& state, const StagedUpdate& update) {
    auto key = parsePublicKey(settings.publicKey);
    if (auto* err = std::get_if<std::string>(&key)) return "the built-in update key is unusable: " + *err;
    // The package may have been in memory since the start of the launch, so it is checked again
    // right before it is unpacked.
    if (auto problem = verifyPackage(std::get<PublicKey>(key), update.signature, update.package); !problem.empty()) {
        return problem;
    }
    std::filesystem::path programDir = settings.programDir;
    if (programDir.empty()) {
        auto found = runningProgramFolder();
        if (auto* err = std::get_if<std::string>(&found)) return *err;
        programDir = std::get<std::filesystem::path>(found);
    }
    // Unpacking comes before the swap, so a damaged package or one above `maxUnpackedSize` fails
    // while the program folder is still in place and the children are still running.
    auto unpacked = unpackBeside(programDir, update.package, settings.maxUnpackedSize);
    if (auto* err = std::get_if<std::string>(&unpacked)) return *err;
    if (auto err = swapInto(programDir, std::get<std::filesystem::path>(unpacked)); !err.empty()) return err;

    // The before-exit hook: the daemon this shell started, then the bridge.
    stopChildren(state);

    // After the swap this path names the new program, which is started with the arguments of the
    // running one.
    const auto program = programDir / programFileName;
    const auto argv = runningProgramArguments();
    // Whichever call is used, an empty result means the new program has taken over; any text means
    // this process goes on and the swap must be undone.
    std::string err = settings.startProgram ? settings.startProgram(program, argv) : replaceProcess(program, argv);
    if (err.empty()) return {};
    // Puts the previous folder back so that the next launch finds the old program. If that fails
    // as well, both errors are joined with "; ".
    if (auto back = swapBack(programDir); !back.empty()) err += "; " + back;
    return err;
}

}  // namespace

void startUpdateRefresh(std::shared_ptr<platform::MainWindow> window, UpdateState& state, UpdaterSettings settings) {
    // exchange sets the flag and returns its old value in one step, so of several callers only the
    // first sees false and goes on.
    if (state.stagedUpdate.backgroundStarted.exchange(true)) return;
    // The thread is owned by `state` and joined before it goes, so it holds
    // a plain reference: a shared one could make it destroy its own owner.
    state.updateThreads.start([window = std::move(window), &state, settings = std::move(settings)](std::stop_token stop) {
        auto result = refreshStagedUpdate(settings, window.get(), state, stop);
        // A refresh cut short by shutdown is expected, so its text is not logged. A returned lock
        // is released when `result` goes out of scope.
        if (auto* err = std::get_if<std::string>(&result); err && !stop.stop_requested()) appendShellLog(state, *err);
    });
}

void restartToUpdate(std::shared_ptr<platform::MainWindow> window, UpdateState& state, platform::IpcReplyFn reply,
                     UpdaterSettings settings) {
    // The work runs on an updater thread, so the caller does not wait for the download and `reply`
    // is called from that thread, at most once. If the background refresh is still busy, this one
    // waits for the slot and then checks the feed again.
    state.updateThreads.start([window = std::move(window), &state, reply = std::move(reply),
                               settings = std::move(settings)](std::stop_token stop) {
        auto result = refreshStagedUpdate(settings, window.get(), state, stop);
        if (auto* err = std::get_if<std::string>(&result)) {
            appendShellLog(state, *err);
            reply(*err);
            return;
        }
        // A reference into `result`, which keeps the slot locked until the lambda ends and so
        // through the whole install.
        auto& slot = std::get<StagedUpdateSlot::Lock>(result);
        if (!*slot) {
            reply(std::string("No update is available for this platform yet"));
            return;
        }
        // The last point where shutdown can prevent the install, as install takes no stop token.
        if (stop.stop_requested()) {
            reply(std::string("desktop update stopped: Zembu is shutting down"));
            return;
        }
        std::string err = install(settings, state, **slot);
        if (err.empty()) return;  // the process is gone; nothing may answer
        std::string text = "desktop update failed: " + err;
        appendShellLog(state, text);
        reply(text);
    });
}

}  // namespace update

void startUpdateRefresh(std::shared_ptr<platform::MainWindow> window, std::shared_ptr<UpdateState> state) {
    // The shared pointer is only dereferenced and gives the thread no ownership, so the updater's
    // threads must end before the state is destroyed.
    update::startUpdateRefresh(std::move(window), *state, update::builtInUpdaterSettings());
}

void restartToUpdate(std::shared_ptr<platform::MainWindow> window, std::shared_ptr<UpdateState> state,
                     platform::IpcReplyFn reply) {
    // The settings are built anew for each call, so the environment's endpoint is read again here.
    update::restartToUpdate(std::move(window), *state, std::move(reply), update::builtInUpdaterSettings());
}

// Must not lock the slot, because refreshStagedUpdate calls this while holding it; it reads only
// the published version and notice. With neither set it emits nothing.
void announceStagedUpdate(platform::MainWindow& window, UpdateState& state) {
    if (auto version = state.stagedUpdate.published())
        window.emit("zembu:update-staged", boost::json::serialize(boost::json::object{{"version", *version}}));
    // Independent of the staged version: a page can get both, for example when a release is staged
    // and a later refresh finds foreign files in the folder.
    if (auto notice = state.stagedUpdate.notice()) update::emitNotice(window, *notice);
}

}  // namespace zembu::shell
