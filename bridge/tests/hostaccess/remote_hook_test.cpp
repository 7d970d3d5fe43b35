// A host's daemon started and installed by the bridge, through the real ssh
// and a real sshd whose logins get a home and a PATH of the test's own.
//
// The program installed is the zembu-hook-static that the default build
// links beside the bridge (a few seconds of linking; the static-hook
// preset's build would take minutes of CI time). Builds that link none
// (the sanitizer ones) skip the installs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/process_run.hpp"
#include "common/whole_file.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/ports.hpp"
#include "tools/testing/sshd_fixture.hpp"
#include "tools/testing/watched_child.hpp"

using namespace zembu;
using namespace zembu::testing;
namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& p) { return readWholeFile(p.string()).bytes; }

// A new file, as a file that runs cannot be written.
void writeProgram(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

// The zembu-hook daemons serving `port` (they run on this machine: it is the host).
std::vector<pid_t> daemonsOn(int port) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        const auto argv = commandLineOf(pid);
        if (argv.size() < 4 || !argv[0].ends_with("zembu-hook") || argv[1] != "serve") continue;
        for (std::size_t i = 2; i + 1 < argv.size(); ++i)
            if (argv[i] == "--port" && argv[i + 1] == std::to_string(port)) found.push_back(pid);
    }
    return found;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

std::vector<boost::json::object> jsonLines(const std::string& body) {
    std::vector<boost::json::object> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    return out;
}

std::string str(const boost::json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

class RemoteHook : public ::testing::Test {
protected:
    RemoteHook()
        : base_(makeBase()),
          sshd_(SshdFixture::Options{.sessionEnv = {"HOME=" + home().string(),
                                                    "PATH=" + loginBin().string() + ":/usr/local/bin:/usr/bin:/bin"}}) {}

    void SetUp() override {
        fs::create_directories(home());
        // uname as the host's: Linux x86_64 here, or another platform while a flag file says so.
        writeProgram(loginBin() / "uname", "#!/bin/sh\n[ -f \"$HOME/other-platform\" ] && { echo 'Darwin arm64'; exit 0; }\n"
                                           "exec /bin/uname \"$@\"\n");
        controlDir_ = (base_ / "c").string();
        fs::create_directories(controlDir_);
        ::chmod(controlDir_.c_str(), 0700);
        port_ = unusedPort();
        startBridge();
    }
    void TearDown() override {
        if (bridge_) EXPECT_EQ(bridge_->stop(SIGTERM), 0) << bridge_->stderrText();
        // Daemons the bridge started here end now, not by their idle rule.
        for (pid_t pid : daemonsOn(port_)) ::kill(pid, SIGTERM);
        for (int i = 0; i < 200 && !daemonsOn(port_).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_TRUE(daemonsOn(port_).empty());
        fs::remove_all(base_);
    }

    static fs::path makeBase() {
        char tmpl[] = "/tmp/zrhook.XXXXXX";
        return ::mkdtemp(tmpl);
    }
    fs::path home() const { return base_ / "home"; }
    fs::path loginBin() const { return base_ / "login-bin"; }
    fs::path installed() const { return home() / ".local/bin/zembu-hook"; }
    fs::path logFile() const {
        return home() / ".local/state/dev.zembu.desktop" / ("zembu-hook-" + std::to_string(port_) + ".log");
    }
    std::string host() const { return "devbox%23" + std::to_string(port_); }
    std::string hostText() const { return "devbox#" + std::to_string(port_); }

    void startBridge() {
        BridgeProcess::Options o;
        o.env = sshd_.environment();
        o.env.push_back("ZEMBU_REMOTE_HOOK_IDLE=3s");
        o.extraArgs = {"--control-dir", controlDir_};
        bridge_ = std::make_unique<BridgeProcess>(o);
    }

    HttpResponse ask(const std::string& method, const std::string& target,
                     const std::vector<std::string>& headers = {}) {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + bridge_->address() + "\r\n";
        for (const auto& h : headers) req += h + "\r\n";
        if (method == "POST") req += "Content-Length: 0\r\n";
        req += "Connection: close\r\n\r\n";
        return parseResponse(rawExchange(bridge_->port(), req, 120000));
    }
    HttpResponse call(const std::string& method, const std::string& target) {
        return ask(method, target, {"X-Zembu-Bridge-Token: " + bridge_->token()});
    }
    boost::json::object start() {
        auto res = call("POST", "/v1/hosts/daemon/start?host=" + host());
        EXPECT_EQ(res.status, 200) << res.raw << bridge_->stderrText();
        return res.status == 200 ? boost::json::parse(res.body).as_object() : boost::json::object{};
    }
    // The install's lines; the last one is its outcome.
    std::vector<boost::json::object> install() {
        auto res = call("POST", "/v1/hosts/daemon/install?host=" + host() + "&consent=yes");
        EXPECT_EQ(res.status, 200) << res.raw << bridge_->stderrText();
        EXPECT_EQ(res.headers["content-type"], "application/x-ndjson");
        auto lines = jsonLines(res.body);
        if (lines.empty()) lines.emplace_back();
        return lines;
    }
    bool sessionsListed() {
        auto res = call("GET", "/hosts/" + host() + "/v1/sessions");
        return res.status == 200 && boost::json::parse(res.body).as_object().contains("servers");
    }

    fs::path base_;
    SshdFixture sshd_;
    std::string controlDir_;
    int port_ = 0;
    std::unique_ptr<BridgeProcess> bridge_;
};

TEST_F(RemoteHook, StartsTheHostsOwnZembuHookOnceItOutlivesTheSshSessionAndEndsByItsIdleRule) {
    fs::copy_file(binDir() + "/zembu-hook", loginBin() / "zembu-hook");
    EXPECT_FALSE(sessionsListed());

    // Two at once start one daemon; the second finds the first one's.
    auto first = std::async(std::launch::async, [&] { return start(); });
    auto second = std::async(std::launch::async, [&] { return start(); });
    std::vector<std::string> states{str(first.get(), "state"), str(second.get(), "state")};
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<std::string>{"running", "started"}));
    const auto daemons = daemonsOn(port_);
    ASSERT_EQ(daemons.size(), 1u);
    const pid_t daemon = daemons[0];
    EXPECT_EQ(commandLineOf(daemon),
              (std::vector<std::string>{(loginBin() / "zembu-hook").string(), "serve", "--port", std::to_string(port_),
                                        "--exit-when-idle", "3s"}));
    EXPECT_EQ(::getsid(daemon), daemon) << "not in a session of its own";
    const std::string log = readText(logFile());
    EXPECT_NE(log.find("zembu-hook listening on 127.0.0.1:" + std::to_string(port_)), std::string::npos) << log;

    EXPECT_TRUE(sessionsListed());
    auto again = start();
    EXPECT_EQ(str(again, "state"), "running");
    EXPECT_EQ(str(again, "version"), ZEMBU_VERSION_TEXT);

    // The bridge goes, and its shared ssh connection with it; the daemon stays
    // while something uses it (a connection here, to this machine's port).
    HttpConnection held(port_);
    EXPECT_EQ(bridge_->stop(SIGTERM), 0) << bridge_->stderrText();
    bridge_.reset();
    EXPECT_TRUE(alive(daemon));
    ASSERT_TRUE(held.send("GET /v1/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n"));
    auto answer = held.read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    held.close();

    // Then nothing uses it, and it ends by itself.
    for (int i = 0; i < 600 && alive(daemon); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive(daemon)) << "still running once unused";
    const std::string ended = readText(logFile());
    EXPECT_NE(ended.find("unused for 3s; exiting"), std::string::npos) << ended;
    // It ended cleanly: the log is its whole error output.
    if (auto report = sanitizerReport(ended)) ADD_FAILURE() << "the daemon reported:\n" << *report;
}

TEST_F(RemoteHook, InstallsOnlyWithConsentThenOnlyOverAnOlderOneAndRefusesOtherPlatforms) {
    const std::string shipped = binDir() + "/zembu-hook-static";
    if (!fs::exists(shipped)) GTEST_SKIP() << "this build links no zembu-hook-static to install";

    auto missing = start();
    EXPECT_EQ(str(missing, "state"), "missing");
    EXPECT_EQ(str(missing, "platform"), "Linux x86_64");
    EXPECT_EQ(missing["installable"], true);
    EXPECT_EQ(str(missing, "offer"), ZEMBU_VERSION_TEXT);

    // Nothing without the user's yes.
    auto refused = call("POST", "/v1/hosts/daemon/install?host=" + host());
    EXPECT_EQ(refused.status, 403) << refused.raw;
    EXPECT_NE(refused.body.find("needs the user's consent"), std::string::npos);
    EXPECT_FALSE(fs::exists(installed()));

    auto lines = install();
    ASSERT_GE(lines.size(), 2u) << "no progress";
    const auto& last = lines.back();
    EXPECT_EQ(str(last, "state"), "installed") << boost::json::serialize(last);
    EXPECT_EQ(str(last, "version"), ZEMBU_VERSION_TEXT);
    EXPECT_EQ(str(last, "previous"), "");
    EXPECT_EQ(str(last.at("daemon").as_object(), "state"), "started") << boost::json::serialize(last);
    const auto size = fs::file_size(shipped);
    const auto& progress = lines[lines.size() - 2].at("progress").as_object();
    EXPECT_EQ(progress.at("sent").as_int64(), static_cast<std::int64_t>(size));
    EXPECT_EQ(progress.at("total").as_int64(), static_cast<std::int64_t>(size));
    EXPECT_TRUE(readText(installed()) == readText(shipped));
    EXPECT_EQ(fs::status(installed()).permissions() & fs::perms::all, fs::perms(0755));
    // Statically linked: it needs nothing of the host.
    SpawnOptions ldd{.program = "ldd", .args = {installed().string()}};
    ldd.err = StdioMode::merge;
    const std::string linked = runProcess(ldd, std::chrono::seconds(10)).output;
    EXPECT_TRUE(linked.find("not a dynamic executable") != std::string::npos ||
                linked.find("statically linked") != std::string::npos)
        << linked;
    EXPECT_TRUE(sessionsListed());

    // One of the same version or newer stays; an older one is replaced.
    struct Row {
        std::string says;
        std::string state;
    } rows[] = {
        {ZEMBU_VERSION_TEXT, "kept"},
        {"99.0.0", "kept"},
        {"0.0.1", "installed"},
        {"0.1.0-rc.1", "installed"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.says);
        const std::string fake = "#!/bin/sh\necho 'zembu-hook " + r.says + "'\n";
        writeProgram(installed(), fake);
        const auto outcome = install().back();
        EXPECT_EQ(str(outcome, "state"), r.state) << boost::json::serialize(outcome);
        if (r.state == "kept") {
            EXPECT_EQ(str(outcome, "version"), r.says);
            EXPECT_TRUE(readText(installed()) == fake);
        } else {
            EXPECT_EQ(str(outcome, "previous"), r.says);
            EXPECT_TRUE(readText(installed()) == readText(shipped));
        }
        // The daemon started first still answers.
        EXPECT_EQ(str(outcome.at("daemon").as_object(), "state"), "running") << boost::json::serialize(outcome);
    }

    // Another platform: neither offered nor installed.
    std::ofstream(home() / "other-platform").close();
    fs::remove(installed());
    auto res = call("POST", "/v1/hosts/daemon/install?host=" + host() + "&consent=yes");
    EXPECT_EQ(res.status, 422) << res.raw;
    EXPECT_EQ(boost::json::parse(res.body).at("error").as_string(),
              "zembu-hook can be installed on Linux x86_64 hosts only; " + hostText() + " is Darwin arm64");
    EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(RemoteHook, ANonLinuxHostIsOfferedNoInstall) {
    std::ofstream(home() / "other-platform").close();
    auto missing = start();
    EXPECT_EQ(str(missing, "state"), "missing");
    EXPECT_EQ(str(missing, "platform"), "Darwin arm64");
    EXPECT_EQ(missing["installable"], false);
    EXPECT_EQ(str(missing, "reason"),
              "zembu-hook can be installed on Linux x86_64 hosts only; " + hostText() + " is Darwin arm64");
}

// Whoever lacks the bridge's token (a web page, another local user) starts
// and installs nothing, and neither does a request in the wrong shape.
TEST_F(RemoteHook, TheRoutesActOnlyForWhoHoldsTheToken) {
    fs::copy_file(binDir() + "/zembu-hook", loginBin() / "zembu-hook");
    for (const std::string route : {"/v1/hosts/daemon/start?host=", "/v1/hosts/daemon/install?consent=yes&host="}) {
        SCOPED_TRACE(route);
        const std::string target = route + host();
        struct Try {
            std::string method;
            std::vector<std::string> headers;
            int status;
        } tries[] = {
            {"POST", {}, 401},
            {"POST", {"Origin: https://evil.example"}, 401},
            {"POST", {"X-Zembu-Bridge-Token: " + std::string(64, 'b')}, 401},
            {"POST", {"X-Zembu-Bridge-Token: " + bridge_->token().substr(1)}, 401},
            {"POST", {"X-Zembu-Hook-Token: " + bridge_->token()}, 401},
            // A navigation or a form of another site would be a GET or carry no token at all.
            {"GET", {"X-Zembu-Bridge-Token: " + bridge_->token(), "Sec-Fetch-Mode: navigate"}, 405},
        };
        for (const Try& t : tries) {
            auto res = ask(t.method, target, t.headers);
            EXPECT_EQ(res.status, t.status) << res.raw;
        }
        auto bad = call("POST", route + "-oProxyCommand=touch%20" + (base_ / "pwned").string());
        EXPECT_EQ(bad.status, 400) << bad.raw;
    }
    EXPECT_TRUE(daemonsOn(port_).empty());
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_FALSE(fs::exists(base_ / "pwned"));
    EXPECT_FALSE(fs::exists(sshd_.dir() + "/ssh.log")) << readText(sshd_.dir() + "/ssh.log");
}

}  // namespace
