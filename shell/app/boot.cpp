/*
 * Brings the desktop window from start-up to a usable page. The boot sequence makes sure a
 * zembu-hook daemon answers, starting one if needed, and then starts the bridge and the embedded
 * web server and navigates to the landing page. A daemon that is missing or slow is only logged,
 * while a failure of the bridge or the embedded server leads to the onboarding page. ShellState
 * keeps the daemon process and the server URL between boots, each behind its own lock, and
 * boot_mutex lets one boot run at a time.
 */
#include "shell/app/boot.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/app/bridge_supervisor.hpp"
#include "shell/app/desktop_url.hpp"
#include "shell/app/host_daemon.hpp"
#include "shell/app/line_reader.hpp"
#include "shell/app/shell_log.hpp"
#include "shell/embedded_server/embedded_server.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zembu::shell {

namespace {

// Ends the log lines for a boot that goes on without a daemon, hence the leading semicolon.
constexpr std::string_view kRemoteOnly = "; continuing with remote-only desktop mode";

// A file that cannot be opened gives nullopt, whereas an empty file gives an empty string.
std::optional<std::string> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Binds 127.0.0.1:0 and returns the non-blocking listener and its URL.
std::variant<std::pair<UniqueFd, std::string>, std::string> bindLoopback() {
    addrinfo hints{};
    // The numeric flags keep getaddrinfo from any name lookup. Port 0 lets the kernel pick a free
    // port.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo("127.0.0.1", "0", &hints, &list); rc != 0) return std::string(::gai_strerror(rc));
    std::string lastError = "no address to bind";
    for (addrinfo* a = list; a; a = a->ai_next) {
        // UniqueFd closes the socket on each continue, after errno has been turned into text.
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd || ::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
            lastError = std::strerror(errno);
            continue;
        }
        // The current flags are read first so that adding O_NONBLOCK keeps the others.
        int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            lastError = std::strerror(errno);
            continue;
        }
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        // The chosen port is known only after the bind, so it is read back from the socket.
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
            lastError = std::strerror(errno);
            continue;
        }
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof ip);
        ::freeaddrinfo(list);
        return std::pair{std::move(fd), "http://" + std::string(ip) + ":" + std::to_string(ntohs(bound.sin_port)) + "/"};
    }
    ::freeaddrinfo(list);
    return lastError;
}

// Copies the environment with PATH replaced, so the child gets a single PATH entry. Comparing five
// characters includes the equals sign, so a name such as PATHEXT is kept.
std::vector<std::string> daemonEnvironment(const std::string& pathValue) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
    env.push_back("PATH=" + pathValue);
    return env;
}

// On success start_local_app shows the window itself; show_onboarding does not, so the error
// branch does it here.
void localStart(const std::shared_ptr<MainWindow>& window, ShellState& state, const BootOptions& options) {
    if (auto error = start_local_app(window, state, options.bridge_startup_limit)) {
        show_onboarding(window, state, *error);
        window->show();
    }
}

// Decides under the lock whether a daemon must be started: none held, or
// the held one has ended.
bool shouldStartDaemon(ShellState& state) {
    auto slot = state.hook_process.lock();
    // If the state cannot be locked, no daemon is started, and the boot goes on to wait for one
    // that answers.
    if (!slot) return false;
    if (!**slot) return true;
    // An exit status means the held process has ended and may be replaced. The slot's lock is
    // released on return, so it is the caller's boot_mutex that keeps two boots from both starting
    // a daemon.
    return (**slot)->tryWait().has_value();
}

}  // namespace

// A failure is printed and not returned, so callers go on to show the window regardless. The line
// is built whole and written in one call.
void navigate_main(MainWindow& window, const std::string& url) {
    if (auto error = window.navigate(url)) {
        std::string line = "Could not navigate Zembu window: " + *error + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

// Picks the first page to open: the last session if its path is usable, else the main chat view if
// an active host is set, else the server root. Settings that are missing, malformed or not an
// object also give the root.
std::string landing_url(std::string_view serverUrl, const std::optional<std::string>& settingsJson) {
    std::string server(serverUrl);
    if (!settingsJson) return server;
    boost::system::error_code ec;
    auto settings = boost::json::parse(*settingsJson, ec);
    if (ec || !settings.is_object()) return server;
    const auto& obj = settings.as_object();
    auto base = boost::urls::parse_absolute_uri(server);
    if (!base) return server;

    if (const auto* last = obj.if_contains("zembu.desktop.lastSessionPath"); last && last->is_string()) {
        std::string_view path = last->as_string();
        if (path.starts_with("/session/")) {
            if (auto ref = boost::urls::parse_relative_ref(path)) {
                boost::urls::url out;
                if (boost::urls::resolve(*base, *ref, out)) return std::string(out.buffer());
            }
        }
    }
    // Only the presence of a host counts; its name does not go into the URL.
    if (const auto* host = obj.if_contains("zembu.activeHost"); host && host->is_string() && !host->as_string().empty()) {
        boost::urls::url out(*base);
        out.set_path("/session/main");
        out.set_query("view=chat");
        out.remove_fragment();
        return std::string(out.buffer());
    }
    return server;
}

std::optional<std::string> start_local_app(const std::shared_ptr<MainWindow>& window, ShellState& state,
                                           std::chrono::milliseconds bridgeStartupLimit) {
    // The bridge comes first because the embedded server is given its endpoint.
    auto bridge = ensure_bridge(state, bridgeStartupLimit);
    if (auto* error = std::get_if<std::string>(&bridge)) return *error;
    const auto& endpoint = std::get<BridgeEndpoint>(bridge);

    std::string server;
    {
        // The lock is held from the check to the storing of the URL, so two callers cannot both
        // start a server. Later calls reuse the stored URL.
        auto slot = state.embedded_url.lock();
        if (!slot) return std::string("embedded server state is unavailable");
        if (!**slot) {
            auto bound = bindLoopback();
            if (auto* error = std::get_if<std::string>(&bound)) return "could not start embedded web app: " + *error;
            auto& [listener, url] = std::get<0>(bound);
            if (auto ec = start_embedded_server(std::move(listener), endpoint))
                return "could not start embedded web app: " + ec.message();
            auto parsed = boost::urls::parse_absolute_uri(url);
            if (!parsed) return "invalid embedded web app URL: " + parsed.error().message();
            **slot = url;
            append_shell_log(state, "embedded web app listening at " + url);
        }
        // The URL is copied out, so the lock is free again before the window navigates.
        server = ***slot;
    }

    navigate_main(*window, landing_url(server, readFile(state.data_dir / "settings.json")));
    window->show();
    return std::nullopt;
}

void show_onboarding(const std::shared_ptr<MainWindow>& window, ShellState& state, const std::string& error) {
    append_shell_log(state, error);
    navigate_main(*window, std::string(kOnboardingUrl));
    // Serializing adds the quotes and escapes, so an error text that itself contains quotes still
    // arrives as one JSON string.
    std::string payload = boost::json::serialize(boost::json::string(error));
    // The page needs a moment to load before it can hear the event.
    std::thread([window, payload] {
        // The thread is detached and holds its own shared pointer, so the window outlives the
        // pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        window->emit("boot-diagnostic", payload);
    }).detach();
}

void run_boot_sequence(const std::shared_ptr<MainWindow>& window, const std::shared_ptr<ShellState>& statePtr,
                       const BootOptions& options) {
    ShellState& state = *statePtr;
    // Held until the function returns, including the wait for the daemon, so a second boot starts
    // only after the first has finished.
    std::lock_guard serial(state.boot_mutex);

    if (auto url = desktop_url_override()) {
        navigate_main(*window, *url);
        window->show();
        return;
    }
    std::string versionUrl = options.daemon_version_url.empty() ? std::string(kDaemonVersionUrl) : options.daemon_version_url;
    // A daemon that already answers is used as it is, whoever started it.
    if (probe_daemon(versionUrl)) return localStart(window, state, options);

    const char* pathEnv = std::getenv("PATH");
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    std::string shellPath = pathEnv ? pathEnv : "";
    auto found = find_daemon(daemon_candidates(state.home_dir, shellPath));
    if (!found) {
        std::string list;
        for (const auto& c : fixed_daemon_candidates(state.home_dir)) {
            if (!list.empty()) list += ", ";
            list += c.string();
        }
        append_shell_log(state, "zembu-hook not found in " + list + std::string(kRemoteOnly));
        return localStart(window, state, options);
    }
    const std::string path = found->string();
    append_shell_log(state, "zembu found at " + path);

    // A held daemon that still runs may just be slow to answer, so the boot skips the start and
    // goes straight to waiting.
    if (shouldStartDaemon(state)) {
        SpawnOptions spawn;
        spawn.program = path;
        spawn.args = {"serve"};
        spawn.workingDir = state.home_dir.string();
        spawn.env = daemonEnvironment(daemon_path_value(state.home_dir, shellPath));
        spawn.in = StdioMode::null;
        spawn.out = StdioMode::pipe;
        spawn.err = StdioMode::pipe;
        std::error_code ec;
        auto child = spawnProcess(spawn, ec);
        if (!child) {
            append_shell_log(state, "zembu found at " + path + ", but could not start: " + ec.message() + std::string(kRemoteOnly));
            return localStart(window, state, options);
        }
        append_shell_log(state, "started zembu-hook serve as pid " + std::to_string(child->pid()));
        // The pipes must be drained, or the daemon would block once one filled up. Both ends are
        // moved to the relays before the process object moves into the slot.
        startLineRelay(LineReader(std::move(child->stdoutFd)), "[zembu-hook] ", STDOUT_FILENO);
        startLineRelay(LineReader(std::move(child->stderrFd)), "[zembu-hook] ", STDERR_FILENO);
        if (auto slot = state.hook_process.lock()) {
            **slot = std::move(child);
        } else {
            // Nowhere to keep it: let it run on rather than kill a working daemon.
            std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
        }
    }

    // The steady clock keeps changes of the system time from stretching or cutting the wait. With
    // a wait of 5000 ms and pauses of 250 ms there are at most about 20 probes.
    auto deadline = std::chrono::steady_clock::now() + options.daemon_wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (probe_daemon(versionUrl)) return localStart(window, state, options);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    append_shell_log(state, "zembu-hook found at " + path + ", but its daemon did not start within " +
                                std::to_string(options.daemon_wait.count() / 1000) + " seconds" + std::string(kRemoteOnly));
    // Reached when time runs out: the local app starts all the same.
    localStart(window, state, options);
}

// The detached thread owns both shared pointers, so window and state live at least as long as the
// boot.
void start_boot_thread(std::shared_ptr<MainWindow> window, std::shared_ptr<ShellState> state) {
    std::thread([window = std::move(window), state = std::move(state)] { run_boot_sequence(window, state); }).detach();
}

}  // namespace zembu::shell
