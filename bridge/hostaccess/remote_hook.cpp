/*
 * Starts zembu-hook on an ssh host, or copies a local one there first, and reports the result to
 * the page as JSON. Both handlers check the method and the host, then hold that host through
 * DaemonWork so that starts and installs for it run one at a time. A start probes the daemon, runs
 * the start script over ssh and probes again. An install picks a local binary, surveys the remote
 * machine, streams the copy with progress lines, and ends with the same start sequence. Once the
 * line stream has begun, the HTTP status is spent and failures travel as lines.
 */
#include "hostaccess/remote_hook.hpp"

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/duration_text.hpp"
#include "common/process_run.hpp"
#include "common/sha256.hpp"
#include "common/whole_file.hpp"
#include "exchange/blocking_call.hpp"
#include "exchange/child_exit.hpp"
#include "exchange/log.hpp"
#include "gatewayapi/json_encode.hpp"
#include "gatewayapi/wire.hpp"
#include "hostaccess/hook_binary.hpp"
#include "hostaccess/remote_daemon.hpp"
#include "hostaccess/remote_hook_script.hpp"
#include "hostaccess/ssh_prompt_env.hpp"
#include "hostaccess/ssh_target.hpp"

namespace zembu::bridge {

namespace {

using namespace asio::experimental::awaitable_operators;
using Absence = SshTransport::Absence;
using Outcome = RemoteHookReport::Outcome;

constexpr auto versionDeadline = std::chrono::seconds(5);
constexpr auto surveyDeadline = std::chrono::seconds(30);
// The script waits up to 10 s for the daemon's listening line.
constexpr auto startDeadline = std::chrono::seconds(40);
// A copy may be slow, but one that moves no byte for this long is dead.
constexpr auto copyStall = std::chrono::seconds(60);
constexpr auto copyDeadline = std::chrono::minutes(30);
constexpr std::size_t copyChunk = 64 * 1024;
// Progress lines come at most this far apart in bytes.
constexpr std::uint64_t progressEvery = 256 * 1024;
constexpr std::size_t outputCap = 64 * 1024;

// The daemon's version, or why it did not answer.
struct Probe {
    bool answered = false;
    std::string version;
    std::string error;
    Absence absence = Absence::none;
};

asio::awaitable<Probe> probeDaemon(HostEntry& entry) {
    GatewayAnswer res = co_await gatewayRequest(entry, http::verb::get, "/v1/version", std::chrono::seconds(15), 4096);
    Probe p;
    if (!res.ok) {
        p.error = res.error;
        p.absence = res.absence;
        co_return p;
    }
    p.answered = true;
    // An answer without a readable version still counts as answered; version then stays empty.
    if (auto v = gatewayapi::parseFirstValue(res.body); v && v->is_object())
        if (auto* s = v->as_object().if_contains("version"); s && s->is_string()) p.version = std::string(s->as_string());
    co_return p;
}

// Waits until no other start or install for the host runs, then holds the host.
class DaemonWork {
public:
    explicit DaemonWork(HostEntry& entry) : entry_(entry) {}
    DaemonWork(const DaemonWork&) = delete;
    ~DaemonWork() {
        // An object destroyed before claim succeeded must not end the work of whoever holds the
        // host.
        if (held_) entry_.endDaemonWork();
    }
    asio::awaitable<void> claim() {
        asio::steady_timer wait(co_await asio::this_coro::executor);
        // beginDaemonWork does not wait, it only says whether the host was free, so this asks
        // again every 100 ms. There is no queue: among several waiters, the first to ask after the
        // release gets the host.
        while (!entry_.beginDaemonWork()) {
            wait.expires_after(std::chrono::milliseconds(100));
            co_await wait.async_wait(useTuple);
        }
        held_ = true;
    }

private:
    HostEntry& entry_;
    bool held_ = false;
};

SpawnOptions remoteRun(const HostEntry& entry, const std::vector<std::string>& words) {
    SpawnOptions o;
    o.program = "ssh";
    o.args = sshArgs(entry.name(), entry.controlDir(), {});
    o.args.insert(o.args.end(), words.begin(), words.end());
    o.env = withSshPromptEnv({}, entry.name());
    // Standard input is empty so that ssh cannot read the desktop's own; copyOver swaps in a pipe.
    // Standard error is merged into the output because ssh's complaints and the script's report
    // are both read from there.
    o.in = StdioMode::null;
    o.err = StdioMode::merge;
    return o;
}

// The text for a run whose ssh failed itself (it exits 255), else "".
std::string sshFailure(const HostEntry& entry, const ProcessRun& run) {
    if (run.startError) return sshStartError(run.startError);
    if (run.timedOut) return "ssh to " + entry.name() + " did not finish in time";
    // Another nonzero status comes from the remote script and is no ssh failure; callers then
    // judge by the parsed report.
    if (exitCodeOf(run.status) != 255) return "";
    return "ssh to " + entry.name() + " failed: " + sshFailureDetail(trimSpace(run.output), runEndText(run));
}

struct Answer {
    http::status status = http::status::ok;
    boost::json::object body;  // {"error": ...} when status is not ok
};

Answer failed(http::status status, std::string text) {
    return {status, boost::json::object{{"error", std::move(text)}}};
}

// "missing", with what an install would take, or why there can be none.
boost::json::object missingState(const HostEntry& entry, const std::string& platform, const HookToShip& ship) {
    boost::json::object o{{"state", "missing"}, {"platform", platform}};
    std::string reason;
    if (platform != shippedHookPlatform)
        reason = "zembu-hook can be installed on " + std::string(shippedHookPlatform) + " hosts only; " + entry.name() +
                 " is " + (platform.empty() ? std::string("of unknown platform") : platform);
    else if (ship.path.empty())
        reason = ship.problem;
    // The object always carries installable, and then either offer (true) or reason (false).
    // handleDaemonInstall relies on reason being there when the platform is the wrong one.
    o["installable"] = reason.empty();
    if (reason.empty()) o["offer"] = ship.version;
    else o["reason"] = reason;
    return o;
}

// The daemon answers, or the host's own zembu-hook is started and does.
asio::awaitable<Answer> ensureDaemon(HostEntry& entry, const RemoteHookSettings& settings) {
    // The caller must already hold the host through DaemonWork; nothing in here claims it.
    Probe before = co_await probeDaemon(entry);
    if (before.answered) co_return Answer{http::status::ok, {{"state", "running"}, {"version", before.version}}};
    // Another user's daemon holds the port, or ssh itself fails: starting one changes nothing.
    if (before.absence != Absence::noToken && before.absence != Absence::noAnswer)
        co_return failed(http::status::bad_gateway, before.error);

    const auto port = std::stoi(std::string(entry.daemonAddress().substr(entry.daemonAddress().rfind(':') + 1)));
    SpawnOptions o = remoteRun(entry, remoteHookStartCommand(port, settings.idle));
    ProcessRun run = co_await runBlocking([o]() mutable { return runProcess(std::move(o), startDeadline); });
    if (std::string why = sshFailure(entry, run); !why.empty()) co_return failed(http::status::bad_gateway, why);
    RemoteHookReport report = parseRemoteHookReport(run.output);
    if (report.outcome == Outcome::missing) {
        // The local binary is looked up only to tell the page whether an install could be offered;
        // nothing is copied here. The reference to settings holds because this coroutine waits for
        // the call to end.
        HookToShip ship = co_await runBlocking([&settings] { return findHookToShip(settings); });
        co_return Answer{http::status::ok, missingState(entry, report.platform, ship)};
    }
    // A start that failed may have lost a race to a daemon that now answers.
    Probe after = co_await probeDaemon(entry);
    // The second probe decides, not the script's report: a daemon that answers counts as started
    // even when the script reported a failure.
    if (after.answered) {
        log::info("remote daemon: started", {{"host", entry.name()}, {"path", report.path}, {"log", report.log}});
        co_return Answer{http::status::ok,
                         {{"state", "started"}, {"version", after.version}, {"path", report.path}, {"log", report.log}}};
    }
    // The most telling cause is added: the script's own detail, else the probe's error when the
    // script saw the daemon listen, else the raw output when it held no report that could be
    // parsed.
    std::string why = "zembu-hook on " + entry.name() + " did not start";
    if (!report.detail.empty()) why += ": " + report.detail;
    else if (report.outcome == Outcome::started) why += ": it listens, but " + after.error;
    else if (report.outcome == Outcome::unknown) why += ": " + std::string(trimSpace(run.output));
    if (!report.log.empty()) why += " (its log: " + report.log + ")";
    co_return failed(http::status::bad_gateway, why);
}

// A chunked answer of JSON lines.
class JsonLines {
public:
    // Calls go in the order begin, any number of line, then end. Once a write has failed, line and
    // end do nothing, so callers need not check between them.
    explicit JsonLines(Exchange& ex) : ex_(ex) {}

    asio::awaitable<void> begin() {
        http::response<http::empty_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "application/x-ndjson");
        res.set(http::field::cache_control, "no-store");
        res.chunked(true);
        // The chunked body marks its own end, so the page's connection can serve another request
        // after end.
        res.keep_alive(ex_.keepsConnection());
        http::response_serializer<http::empty_body> sr{res};
        auto [ec, n] = co_await http::async_write_header(ex_.stream, sr, useTuple);
        if (ec) gone();
    }
    // Write failures end the lines, not the work: an install the user asked
    // for goes on without anyone watching.
    asio::awaitable<void> line(const boost::json::object& o) {
        if (gone_) co_return;
        // text is a local of the coroutine, so it stays alive until the write that only points at
        // it is done. Each line goes out as a chunk of its own and reaches the page without
        // waiting for the next.
        const std::string text = gatewayapi::encodeJson(o) + "\n";
        auto [ec, n] = co_await asio::async_write(ex_.stream, http::make_chunk(asio::buffer(text)), useTuple);
        if (ec) gone();
    }
    asio::awaitable<void> end() {
        if (gone_) co_return;
        auto [ec, n] = co_await asio::async_write(ex_.stream, http::make_chunk_last(), useTuple);
        if (ec) gone();
    }

private:
    void gone() {
        // A chunked body that broke off cannot be followed by another response, so the connection
        // must not be kept.
        gone_ = true;
        ex_.keepAlive = false;
    }
    Exchange& ex_;
    bool gone_ = false;
};

struct CopyRun {
    std::string error;  // set when ssh could not be run or the copy stalled
    int status = 0;
    std::string output;
};

// Runs the install script with `bytes` as its standard input, over the
// host's shared connection, telling `lines` how far it got.
asio::awaitable<CopyRun> copyOver(HostEntry& entry, const std::string& bytes, JsonLines& lines) {
    // The script is told the size and the SHA-256 before the first byte flows, so both must be
    // taken from the very buffer that is sent. bytes is held by reference and has to outlive the
    // copy.
    SpawnOptions o = remoteRun(entry, remoteHookInstallCommand(bytes.size(), sha256Hex(bytes)));
    o.in = StdioMode::pipe;
    std::error_code spawnError;
    auto proc = spawnProcess(o, spawnError);
    if (!proc) co_return CopyRun{sshStartError(spawnError)};
    auto ex = co_await asio::this_coro::executor;
    // release passes the descriptors from proc to the asio objects; from here on only these close
    // them.
    asio::posix::stream_descriptor in(ex, proc->stdinFd.release()), out(ex, proc->stdoutFd.release());
    // feed writes this time after each chunk and watch reads it; that is how the two tell a slow
    // copy from a dead one.
    auto lastMove = std::chrono::steady_clock::now();
    const auto startedAt = lastMove;
    bool stalled = false;

    auto feed = [&]() -> asio::awaitable<void> {
        std::uint64_t sent = 0, told = 0;
        while (sent < bytes.size()) {
            const std::size_t n = std::min<std::size_t>(copyChunk, bytes.size() - sent);
            auto [ec, wn] = co_await asio::async_write(in, asio::buffer(bytes.data() + sent, n), useTuple);
            // A failed write usually means that ssh or the script has ended. It is not reported
            // here, since the output and the exit status tell the reason better.
            if (ec) break;
            sent += wn;
            lastMove = std::chrono::steady_clock::now();
            // With chunks of 64 KiB, a file of 600 KiB gives lines at 256, 512 and 600 KiB: the
            // last chunk is told even when less than progressEvery has passed since the line
            // before.
            if (sent - told >= progressEvery || sent == bytes.size()) {
                told = sent;
                co_await lines.line({{"progress", {{"sent", sent}, {"total", bytes.size()}}}});
            }
        }
        boost::system::error_code ignored;
        // Closing the pipe is what shows the remote side the end of its input; without it a reader
        // there could wait for more and collect would never see the output end.
        in.close(ignored);
    };
    std::string output;
    auto collect = [&]() -> asio::awaitable<void> {
        char buf[4096];
        for (;;) {
            auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), useTuple);
            // Reading goes on after the cap is reached and the rest is dropped, because a full
            // pipe would block the child. The test comes before the append, so output can pass
            // outputCap by less than one buffer.
            if (output.size() < outputCap) output.append(buf, n);
            if (ec) break;
        }
    };
    auto watch = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ex);
        for (;;) {
            t.expires_after(std::chrono::seconds(1));
            auto [ec] = co_await t.async_wait(useTuple);
            if (ec) co_return;
            const auto now = std::chrono::steady_clock::now();
            // lastMove stands still after the last chunk, so the script also has no more than
            // copyStall to check and place the file before it is killed.
            if (now - lastMove > copyStall || now - startedAt > copyDeadline) {
                stalled = true;
                // The kill alone does not end the copy; returning from watch does, as it completes
                // the || below and cancels feed and collect.
                proc->signal(SIGKILL);
                co_return;
            }
        }
    };
    // Feeding and collecting must run side by side: a script that fills its output pipe while
    // nobody reads would stop taking input. The copy is over when both have ended, which cancels
    // watch, or when watch gives up, which cancels both.
    co_await ((feed() && collect()) || watch());
    boost::system::error_code ignored;
    in.close(ignored);
    out.close(ignored);
    // The child is reaped on both ways out, so a killed ssh does not stay behind as a zombie.
    const int status = co_await reapChild(*proc);
    CopyRun r;
    r.status = status;
    r.output = std::move(output);
    // Both limits, no movement and the total time, end in this same text.
    if (stalled) r.error = "the copy to " + entry.name() + " stopped moving";
    co_return r;
}

std::string readChosenIdle() {
    const char* text = std::getenv(std::string(remoteHookIdleVariable).c_str());
    return text ? text : "";
}

}  // namespace

RemoteHookSettings remoteHookSettingsFromEnvironment() {
    RemoteHookSettings s;
    if (const char* p = std::getenv(std::string(remoteHookVariable).c_str())) s.chosenPath = p;
    std::error_code ec;
    // The link leads to the running program itself, however it was started, so a zembu-hook beside
    // it is found without regard to the working directory. If it cannot be read, ownFolder stays
    // empty.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) s.ownFolder = self.parent_path().string();
    // An unset or unreadable idle time leaves the default of RemoteHookSettings in place; a bad
    // value costs a warning, not the start.
    if (const std::string idle = readChosenIdle(); !idle.empty()) {
        if (auto d = parseDuration(idle)) s.idle = *d;
        else
            log::warn("remote daemon: ignoring an idle time that is no duration",
                      {{"variable", std::string(remoteHookIdleVariable)}, {"value", idle},
                       {"using", durationText(s.idle)}});
    }
    return s;
}

// Blocking: it reads files and runs a program, so the coroutines here call it through runBlocking.
HookToShip findHookToShip(const RemoteHookSettings& settings) {
    std::vector<std::string> candidates;
    // A chosen path stands alone: when it is unusable, the program's own folder is not tried, so
    // the user hears about the path they set.
    if (!settings.chosenPath.empty()) candidates.push_back(settings.chosenPath);
    else if (!settings.ownFolder.empty())
        candidates = {settings.ownFolder + "/zembu-hook", settings.ownFolder + "/zembu-hook-static"};
    std::string problems;
    for (const auto& path : candidates) {
        FileBytes head = readWholeFile(path, {.maxBytes = elfHeadBytes, .nonBlocking = true});
        std::string problem;
        if (head.error != 0) {
            // A default file that does not exist is the normal case and not worth a word. A chosen
            // path that does not exist is reported.
            if (head.openFailed && head.error == ENOENT && settings.chosenPath.empty()) continue;
            problem = std::strerror(head.error);
        } else {
            problem = staticLinuxX86_64Problem(head.bytes);
        }
        if (problem.empty()) {
            // Only a file whose head passed the check above is run. Its output alone decides: the
            // version found there is the one compared with the host's and shown as the offer.
            SpawnOptions o;
            o.program = path;
            o.args = {"version"};
            o.err = StdioMode::merge;
            ProcessRun run = runProcess(o, versionDeadline);
            if (auto v = hookVersionFrom(run.output)) return HookToShip{path, *v, ""};
            problem = "it does not say which zembu-hook it is";
        }
        problems += (problems.empty() ? "" : "; ") + path + ": " + problem;
    }
    HookToShip none;
    if (!settings.chosenPath.empty()) {
        none.problem = std::string(remoteHookVariable) + " names no statically linked zembu-hook for " +
                       std::string(shippedHookPlatform) + " (" + problems + ")";
    } else {
        none.problem = "no statically linked zembu-hook here to copy" +
                       (problems.empty() ? std::string() : " (" + problems + ")") +
                       "; `make package` builds one in build-static/bin/zembu-hook: start the desktop with " +
                       std::string(remoteHookVariable) + " set to its path";
    }
    return none;
}

namespace {

// The entry of the request's `host`, or nullptr once the refusal is written.
asio::awaitable<std::shared_ptr<HostEntry>> namedHost(Exchange& ex, HostRegistry& hosts) {
    const std::string host = ex.query("host");
    auto entry = host.empty() ? nullptr : hosts.entry(host);
    // hosts is not asked about an empty name, so a request without a host gets a message of its
    // own.
    if (!entry)
        co_await writeError(ex, http::status::bad_request, host.empty() ? "missing ssh host" : "invalid ssh host " + host);
    co_return entry;
}

}  // namespace

asio::awaitable<void> handleDaemonStart(Exchange& ex, HostRegistry& hosts, const RemoteHookSettings& settings) {
    if (!co_await requireMethod(ex, http::verb::post)) co_return;
    auto entry = co_await namedHost(ex, hosts);
    if (!entry) co_return;
    // work lives until the coroutine ends, so the host stays held while the answer is written and
    // is let go on each way out, exceptions included.
    DaemonWork work(*entry);
    co_await work.claim();
    Answer answer = co_await ensureDaemon(*entry, settings);
    co_await writeJson(ex, answer.status, answer.body);
}

asio::awaitable<void> handleDaemonInstall(Exchange& ex, HostRegistry& hosts, const RemoteHookSettings& settings) {
    if (!co_await requireMethod(ex, http::verb::post)) co_return;
    auto entry = co_await namedHost(ex, hosts);
    if (!entry) co_return;
    const std::string& host = entry->name();
    // The page asks first; a request that does not say the user agreed installs nothing.
    if (ex.query("consent") != "yes") {
        co_await writeError(ex, http::status::forbidden,
                            "installing zembu-hook on " + host + " needs the user's consent (consent=yes)");
        co_return;
    }
    DaemonWork work(*entry);
    co_await work.claim();
    HookToShip ship = co_await runBlocking([&settings] { return findHookToShip(settings); });
    // The local binary is settled before ssh is run, so a desktop with nothing to copy says so
    // without a login.
    if (ship.path.empty()) {
        co_await writeError(ex, http::status::unprocessable_entity, ship.problem);
        co_return;
    }
    SpawnOptions survey = remoteRun(*entry, remoteHookSurveyCommand());
    ProcessRun run = co_await runBlocking([survey]() mutable { return runProcess(std::move(survey), surveyDeadline); });
    if (std::string why = sshFailure(*entry, run); !why.empty()) {
        co_await writeError(ex, http::status::bad_gateway, why);
        co_return;
    }
    RemoteHookReport found = parseRemoteHookReport(run.output);
    // The last refusal with an HTTP status of its own; it has to come before lines.begin sends
    // 200. ship.path is known to be set by now, so the reason can only be the platform.
    if (found.platform != shippedHookPlatform) {
        co_await writeError(ex, http::status::unprocessable_entity,
                            missingState(*entry, found.platform, ship).at("reason").as_string());
        co_return;
    }
    const std::optional<std::string> present =
        found.path.empty() ? std::nullopt : hookVersionFrom(found.versionLine);
    // One that does not run or say its version is broken there: replaced as an old one is.
    const std::optional<int> order = present ? compareVersions(*present, ship.version) : std::nullopt;

    JsonLines lines(ex);
    co_await lines.begin();
    boost::json::object outcome;
    // The same or a newer version stays: 1.4.0 there against 1.3.0 here gives an order above 0 and
    // nothing is copied. No version there, or two that cannot be compared, leaves order empty and
    // leads to the copy.
    if (order && *order >= 0) {
        outcome = {{"state", "kept"}, {"path", found.path}, {"version", *present}, {"offer", ship.version}};
    } else {
        // findHookToShip read only the head, so the whole file is read now and may have gone or
        // changed since; hence the error check of its own.
        FileBytes bytes = co_await runBlocking([&ship] { return readWholeFile(ship.path); });
        if (bytes.error != 0) {
            co_await lines.line({{"error", ship.path + ": " + std::strerror(bytes.error)}});
            co_await lines.end();
            co_return;
        }
        CopyRun copy = co_await copyOver(*entry, bytes.bytes, lines);
        // The copy's result is put in the shape sshFailure takes, with startError and timedOut
        // left at their defaults because copy.error already covers both cases.
        ProcessRun asRun;
        asRun.status = copy.status;
        asRun.output = copy.output;
        // copy.error goes first: after a stall the status is only that of the killed ssh and would
        // hide the real cause.
        std::string why = copy.error.empty() ? sshFailure(*entry, asRun) : copy.error;
        RemoteHookReport placed = parseRemoteHookReport(copy.output);
        // A run that ended without an ssh failure is not enough; only the script's own report of
        // installed counts as success.
        if (why.empty() && placed.outcome != Outcome::installed)
            why = "installing zembu-hook on " + host + " failed: " +
                  (placed.detail.empty() ? std::string(trimSpace(copy.output)) : placed.detail);
        if (!why.empty()) {
            co_await lines.line({{"error", why}});
            co_await lines.end();
            co_return;
        }
        log::info("remote daemon: installed",
                  {{"host", host}, {"path", placed.path}, {"version", placed.versionLine}});
        // previous is the version that was replaced, the raw version line when no version could be
        // read from it, or empty when nothing was there.
        outcome = {{"state", "installed"},
                   {"path", placed.path},
                   {"version", hookVersionFrom(placed.versionLine).value_or(placed.versionLine)},
                   {"previous", present.value_or(found.path.empty() ? "" : found.versionLine)}};
    }
    // This also runs when the present binary was kept, so an install ends with an attempt to have
    // a daemon answering. The claim from above is still held; claiming again here would wait for
    // itself.
    Answer daemon = co_await ensureDaemon(*entry, settings);
    // A daemon that does not start does not undo the install: the line still says installed or
    // kept, with daemonError beside it.
    if (daemon.status == http::status::ok) outcome["daemon"] = std::move(daemon.body);
    else outcome["daemonError"] = daemon.body.at("error");
    co_await lines.line(outcome);
    co_await lines.end();
}

}  // namespace zembu::bridge
