#include "shell/app/boot/boot.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "shell/app/boot/bridge_supervisor.hpp"
#include "shell/app/boot/child_supervision.hpp"
#include "shell/app/boot/host_daemon.hpp"
#include "shell/app/boot/line_reader.hpp"
#include "shell/app/core/desktop_url.hpp"
#include "shell/app/core/key_value_store.hpp"
#include "shell/app/core/landing_url.hpp"
#include "shell/app/core/remembered_port.hpp"
#include "shell/app/core/settings_keys.hpp"
#include "shell/app/core/shell_log.hpp"
#include "shell/app/core/wait_readable.hpp"
#include "shell/embedded_server/embedded_server.hpp"

namespace zembu::shell {

namespace {

constexpr std::string_view remoteOnlySuffix = "; continuing with remote-only desktop mode";

// The stored settings; none when settings.json cannot be read.
boost::json::object storedSettings(const std::filesystem::path& dataDir) {
    auto opened = KeyValueStore::open(dataDir / settingsFileName);
    auto* store = std::get_if<std::shared_ptr<KeyValueStore>>(&opened);
    if (!store) return {};
    return (*store)->withEntries([](KeyValueStore::Entries& entries) { return entries.all(); });
}

void localStart(const std::shared_ptr<MainWindow>& window, BootState& state, const BootOptions& options,
                std::stop_token stop) {
    if (auto error = startLocalApp(window, state, options.bridgeStartupLimit, stop)) {
        if (stop.stop_requested()) return;
        showOnboarding(window, state, *error, stop);
    }
}

// The boot thread's error boundary: the sequence promises a shown window,
// so an exception ends on the onboarding page with its text.
void bootThreadMain(const std::shared_ptr<MainWindow>& window, BootState& state, std::stop_token stop) noexcept {
    std::string error;
    try {
        runBootSequence(window, state, {}, stop);
        return;
    } catch (const std::exception& e) {
        error = std::string("boot sequence failed: ") + e.what();
    } catch (...) {
        error = "boot sequence failed";
    }
    try {
        showOnboarding(window, state, error, stop);
    } catch (...) {
        std::fprintf(stderr, "%s\n", error.c_str());
    }
}

// Decides under the lock whether a daemon must be started: none held, or
// the held one has ended. A supervised one is started again by its supervisor.
bool shouldStartDaemon(BootState& state) {
    if (state.daemonSupervised) return false;
    auto slot = state.hookProcess.lock();
    if (!slot) return false;
    if (!**slot) return true;
    return (**slot)->tryWait().has_value();
}

// Starts `zembu-hook serve` into state.hookProcess; the error text when it
// could not be started.
std::optional<std::string> startDaemon(BootState& state, const std::string& path, const std::vector<std::string>& env) {
    std::error_code ec;
    auto child = startChild(state, path, {"serve"}, env, ec);
    if (!child) return ec.message();
    appendShellLog(state, "started zembu-hook serve as pid " + std::to_string(child->pid()));
    startLineRelay(state.childThreads, LineReader(std::move(child->stdoutFd)), "[zembu-hook] ", STDOUT_FILENO);
    startLineRelay(state.childThreads, LineReader(std::move(child->stderrFd)), "[zembu-hook] ", STDERR_FILENO);
    if (auto slot = state.hookProcess.lock()) {
        **slot = std::move(child);
    } else {
        // Nowhere to keep it: let it run on rather than kill a working
        // daemon, until the shell stops (then it goes, as hookProcess would).
        state.childThreads.start([c = std::move(*child)](std::stop_token stopped) mutable {
            if (waitReadable(c.pidfd(), std::nullopt, stopped) == WaitResult::ready) {
                c.wait();
            } else {
                c.terminate(childStopGraceMs);
            }
        });
    }
    return std::nullopt;
}

// A daemon this shell started is started again when it ends, unless another
// one answers by then (the user started their own).
void superviseDaemon(BootState& state, const std::string& path, const std::vector<std::string>& env,
                     const std::string& versionUrl) {
    superviseChild(state, {.name = "zembu-hook",
                           .slot = &state.hookProcess,
                           .onEnded = {},
                           .restart = [&state, path, env, versionUrl](std::stop_token) -> RestartResult {
                               if (probeDaemon(versionUrl)) {
                                   state.daemonSupervised = false;
                                   return {RestartResult::unneeded, "another daemon answers at " + versionUrl};
                               }
                               if (auto error = startDaemon(state, path, env)) return {RestartResult::failed, *error};
                               return {RestartResult::started, {}};
                           }});
}

}  // namespace

void navigateMain(MainWindow& window, const std::string& url) {
    if (auto error = window.navigate(url)) {
        std::string line = "Could not navigate Zembu window: " + *error + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

std::optional<std::string> startLocalApp(const std::shared_ptr<MainWindow>& window, BootState& state,
                                         std::chrono::milliseconds bridgeStartupLimit, std::stop_token stop) {
    auto bridge = ensureBridge(state, bridgeStartupLimit, stop);
    if (auto* error = std::get_if<std::string>(&bridge)) return *error;
    const auto& endpoint = std::get<BridgeEndpoint>(bridge);

    std::string server;
    {
        auto slot = state.embeddedUrl.lock();
        if (!slot) return std::string("embedded server state is unavailable");
        if (!**slot) {
            auto started = EmbeddedServer::start(endpoint, rememberedPort(state.dataDir));
            if (!started) return "could not start embedded web app: " + started.error().message();
            if (auto error = rememberPort(state.dataDir, (*started)->port())) appendShellLog(state, *error);
            std::string url = "http://" + (*started)->address() + "/";
            auto parsed = boost::urls::parse_absolute_uri(url);
            if (!parsed) return "invalid embedded web app URL: " + parsed.error().message();
            state.embeddedServer = std::move(*started);
            **slot = url;
            appendShellLog(state, "embedded web app listening at " + url);
        } else if (state.embeddedServer) {
            // The bridge may have been started anew since the server began.
            state.embeddedServer->setBridge(endpoint);
        }
        server = ***slot;
    }

    navigateMain(*window, landingUrl(server, storedSettings(state.dataDir)));
    window->show();
    return std::nullopt;
}

void showOnboarding(const std::shared_ptr<MainWindow>& window, BootState& state, const std::string& error,
                    std::stop_token stop) {
    appendShellLog(state, error);
    navigateMain(*window, std::string(onboardingUrl));
    window->show();
    // The page needs a moment to load before it can hear the event. The
    // window holds events while a page loads, but WebKit reports a load only
    // once it has begun, so an event right after navigate could still reach
    // the page being replaced.
    if (!sleepUnlessStopped(std::chrono::milliseconds(300), stop)) return;
    window->emit("boot-diagnostic", boost::json::serialize(boost::json::string(error)));
}

void runBootSequence(const std::shared_ptr<MainWindow>& window, BootState& state, const BootOptions& options,
                     std::stop_token stop) {
    if (auto url = desktopUrlOverride()) {
        navigateMain(*window, *url);
        window->show();
        return;
    }
    std::string versionUrl = options.daemonVersionUrl.empty() ? std::string(localDaemonVersionUrl) : options.daemonVersionUrl;
    if (probeDaemon(versionUrl)) return localStart(window, state, options, stop);

    const char* pathEnv = std::getenv("PATH");
    std::string shellPath = pathEnv ? pathEnv : "";
    auto found = findDaemon(daemonCandidates(state.homeDir, shellPath));
    if (!found) {
        std::string list;
        for (const auto& c : fixedDaemonCandidates(state.homeDir)) {
            if (!list.empty()) list += ", ";
            list += c.string();
        }
        appendShellLog(state, "zembu-hook not found in " + list + std::string(remoteOnlySuffix));
        return localStart(window, state, options, stop);
    }
    const std::string path = found->string();
    appendShellLog(state, "zembu found at " + path);

    if (shouldStartDaemon(state)) {
        const auto env = environmentWith("PATH", daemonPathValue(state.homeDir, shellPath));
        if (auto error = startDaemon(state, path, env)) {
            appendShellLog(state, "zembu found at " + path + ", but could not start: " + *error + std::string(remoteOnlySuffix));
            return localStart(window, state, options, stop);
        }
        if (!state.daemonSupervised.exchange(true)) superviseDaemon(state, path, env, versionUrl);
    }

    auto deadline = std::chrono::steady_clock::now() + options.daemonWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (probeDaemon(versionUrl)) return localStart(window, state, options, stop);
        if (!sleepUnlessStopped(std::chrono::milliseconds(250), stop)) return;
    }
    appendShellLog(state, "zembu-hook found at " + path + ", but its daemon did not start within " +
                                std::to_string(options.daemonWait.count() / 1000) + " seconds" + std::string(remoteOnlySuffix));
    localStart(window, state, options, stop);
}

void startBootThread(std::shared_ptr<MainWindow> window, BootState& state) {
    std::lock_guard lock(state.bootThreadMutex);
    std::jthread previous;
    previous.swap(state.bootThread);
    // Two sequences at once would race to start the same daemon and bridge;
    // the new one owns the one before it and runs once that has ended.
    state.bootThread = std::jthread([previous = std::move(previous), window = std::move(window),
                                     &state](std::stop_token stop) mutable {
        if (previous.joinable()) {
            std::stop_callback passOn(stop, [&previous] { previous.request_stop(); });
            previous.join();
        }
        bootThreadMain(window, state, stop);
    });
}

}  // namespace zembu::shell
