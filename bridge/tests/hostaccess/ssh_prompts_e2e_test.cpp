// ssh's questions (a password, keyboard-interactive, a new host key) asked
// of the page through the real bridge, the real ssh and askpass helper, and
// a real sshd that wants them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "bridge/tests/pty_ws_client.hpp"
#include "bridge/tests/tmux_control_client.hpp"
#include "common/process_run.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/files.hpp"
#include "tools/testing/sshd_fixture.hpp"

namespace zembu::bridge {
namespace {

using namespace std::chrono_literals;
using zembu::testing::BridgeProcess;
using zembu::testing::SshdFixture;

// Logs in through the bridge to an sshd that asks questions, and checks what the page was asked
// and how the terminal fared. Host brings up the sshd, the bridge and a tmux session; PromptPage
// then connects as the page and answers from its own thread, while the test thread opens terminals
// and waits on their output. Where a page takes part, it must be connected before a terminal
// opens, or ssh has nobody to ask. PromptPage keeps each prompt under a lock, so a test can count
// them once its terminal has logged in or ended.
struct Prompt {
    std::string id, host, kind, text;
};

// The page's end of the prompts, on a thread of its own (a terminal's
// opening waits for the login, which waits for the page): records each
// prompt and answers it with `reply` (nullopt: cancels it).
class PromptPage {
public:
    // Returns only once the connection has opened or been refused, so isOpen() is settled from the
    // start. The thread keeps a reference to `bridge`, which must outlive this object.
    PromptPage(BridgeProcess& bridge, std::function<std::optional<std::string>(const Prompt&)> reply)
        : reply_(std::move(reply)) {
        std::promise<bool> opened;
        auto isOpen = opened.get_future();
        thread_ = std::thread([this, &bridge, &opened] {
            PtyWsClient client(bridge.port(), bridge.token(), "/v1/prompts");
            std::vector<Prompt> fresh;
            client.onFrame = [&fresh](bool binary, std::string_view data) {
                if (binary) return;
                boost::system::error_code ec;
                auto v = boost::json::parse(data, ec);
                // operator[] adds a null for a missing key, so an object without a type compares
                // unequal and is dropped like any other message.
                if (ec || !v.is_object() || v.as_object()["type"] != "prompt") return;
                auto& o = v.as_object();
                fresh.push_back({std::string(o["id"].as_string()), std::string(o["host"].as_string()),
                                 std::string(o["kind"].as_string()), std::string(o["text"].as_string())});
            };
            // Set for a refused connection too; otherwise the constructor would wait forever.
            opened.set_value(client.isOpen());
            while (!stop_ && !client.ended()) {
                // The condition is never true, so this just handles frames for up to 20 ms a turn,
                // which also bounds how long the destructor waits for an idle page.
                client.waitFor([] { return false; }, 20ms);
                // Takes the batch out first, so a frame that arrives during send() goes into the
                // emptied vector and not into the one being looped over.
                for (const Prompt& p : std::exchange(fresh, {})) {
                    {
                        std::lock_guard lock(mu_);
                        // Recorded before it is answered: a login that got past a prompt has
                        // therefore already left it in the list, and tests can count without
                        // waiting. The lock ends before reply_ and send(), so prompts() never
                        // waits for either.
                        prompts_.push_back(p);
                    }
                    auto answer = reply_(p);
                    boost::json::object m{{"type", answer ? "answer" : "cancel"}, {"id", p.id}};
                    if (answer) m["value"] = *answer;
                    client.send(boost::json::serialize(m));
                }
            }
        });
        open_ = isOpen.get();
    }
    ~PromptPage() {
        // Must come before join(), as the loop otherwise runs until the bridge closes the
        // connection.
        stop_ = true;
        thread_.join();
    }
    bool isOpen() const { return open_; }
    std::vector<Prompt> prompts() const {
        std::lock_guard lock(mu_);
        return prompts_;
    }

private:
    std::function<std::optional<std::string>(const Prompt&)> reply_;
    mutable std::mutex mu_;
    std::vector<Prompt> prompts_;
    // Atomic because the destructor sets it on one thread while the page's loop reads it on
    // another.
    std::atomic<bool> stop_{false};
    bool open_ = false;
    std::thread thread_;
};

bool runUntil(PtyWsClient& term, const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return term.waitFor(done, limit);
}

struct Host {
    explicit Host(SshdFixture::Options o) : sshd(o) {
        BridgeProcess::Options b;
        b.env = sshd.environment();
        runtime = sshd.dir() + "/run";
        std::filesystem::create_directories(runtime);
        // The bridge gets a runtime directory of its own inside the sshd's, where the last test
        // looks for the helper's socket and the password search also reaches.
        b.env.push_back("XDG_RUNTIME_DIR=" + runtime);
        b.extraArgs = {"--control-dir", sshd.dir()};
        bridge = std::make_unique<BridgeProcess>(b);
        // Made directly on this machine, which is also the ssh host. It has to exist before a
        // terminal opens, since terminal() names the session main; the size matches its cols and
        // rows.
        testing::runTmux(tmux, {"new-session", "-d", "-s", "main", "-x", "100", "-y", "30", "/bin/sh"});
    }
    // Runs before the members are destroyed, so tmux ends while the bridge and sshd are still up.
    ~Host() { testing::runTmux(tmux, {"kill-server"}); }
    std::string terminal(const std::string& alias) const {
        return "/v1/pty?host=" + alias + "&mux=tmux:" + tmux + "&muxSession=main&cols=100&rows=30";
    }
    std::unique_ptr<PtyWsClient> open(const std::string& alias) {
        return std::make_unique<PtyWsClient>(bridge->port(), bridge->token(), terminal(alias));
    }
    // Types a command in the terminal and waits for its output.
    bool shows(PtyWsClient& t, const std::string& mark) {
        // The condition is tested many times but the command must be typed once.
        bool sent = false;
        return runUntil(t, [&] {
            // tmux's status line shows [main] once the terminal is attached; input queued earlier
            // could reach a login that is still asking.
            if (!sent && t.output().find("[main]") != std::string::npos) {
                // The terminal echoes what is typed, so the mark alone proves nothing. For "up0"
                // the typed text shows up0-$((6*7)), and only a shell that ran it prints up0-42.
                t.queueInput("echo " + mark + "-$((6*7))\r");
                sent = true;
            }
            return t.output().find(mark + "-42") != std::string::npos;
        });
    }

    // Declared before the bridge, so it is destroyed after it: the bridge never outlives the sshd
    // it talks to.
    SshdFixture sshd;
    std::string runtime;
    std::string tmux = "zprompt-" + std::to_string(::getpid());
    std::unique_ptr<BridgeProcess> bridge;
};

TEST(SshPrompts, APasswordIsAskedOncePerHostHoweverManyTerminalsOpen) {
    // The pid makes the text distinctive enough to search files for, and the spaces show that an
    // answer arrives whole.
    const std::string password = "pw-" + std::to_string(::getpid()) + " with spaces";
    // A host of its own network, as a remote one is.
    Host h({.privateNetwork = true, .password = password});
    PromptPage page(*h.bridge, [&](const Prompt&) -> std::optional<std::string> { return password; });
    ASSERT_TRUE(page.isOpen());
    std::vector<std::unique_ptr<PtyWsClient>> terminals;
    // All four open before the first is waited for, so their logins overlap and could each ask.
    for (int i = 0; i < 4; ++i) terminals.push_back(h.open("pwbox"));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("terminal " + std::to_string(i));
        ASSERT_TRUE(terminals[i]->isOpen());
        // All terminals show the same tmux session, so each needs a mark of its own; with a shared
        // one, a later terminal could pass on an earlier one's output.
        EXPECT_TRUE(h.shows(*terminals[i], "up" + std::to_string(i))) << terminals[i]->output();
    }
    const auto prompts = page.prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].kind, "secret");
    EXPECT_EQ(prompts[0].host, "pwbox");
    EXPECT_NE(prompts[0].text.find("password"), std::string::npos) << prompts[0].text;
    // Nothing the bridge wrote holds the password.
    EXPECT_EQ(h.bridge->stderrText().find(password), std::string::npos);
    // This directory also holds the bridge's control and runtime directories, as Host sets them
    // up.
    for (const auto& e : std::filesystem::recursive_directory_iterator(h.sshd.dir())) {
        if (!e.is_regular_file() || e.path().filename() == "shadow") continue;
        EXPECT_EQ(zembu::testing::readFile(e.path().string()).find(password), std::string::npos) << e.path();
    }
}

TEST(SshPrompts, KeyboardInteractiveAndANewHostKeyAreAskedInTurn) {
    const std::string password = "kbd-" + std::to_string(::getpid());
    Host h({.password = password, .keyboardInteractive = true, .unknownHostKey = true});
    PromptPage page(*h.bridge, [&](const Prompt& p) -> std::optional<std::string> {
        // ssh checks the host's key before it logs the user in, so "hostkey" comes first. It takes
        // the word "yes"; the password would not do there.
        return p.kind == "hostkey" ? "yes" : password;
    });
    auto t = h.open("kbdbox");
    ASSERT_TRUE(t->isOpen());
    EXPECT_TRUE(h.shows(*t, "kbd")) << t->output();
    const auto prompts = page.prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].kind, "hostkey");
    EXPECT_NE(prompts[0].text.find("key fingerprint is SHA256:"), std::string::npos) << prompts[0].text;
    EXPECT_EQ(prompts[1].kind, "secret");
    // Leaves out the first letter, so both "Password" and "password" match.
    EXPECT_NE(prompts[1].text.find("assword"), std::string::npos) << prompts[1].text;
    // ssh kept the key the user trusted.
    EXPECT_NE(zembu::testing::readFile(h.sshd.knownHosts()).find("ssh-ed25519"), std::string::npos);
}

// Logins that cannot succeed end the terminal with why, and are not asked again.
TEST(SshPrompts, ACancelledPromptOrNoPageOrAChangedKeyEndsTheLoginSayingWhy) {
    struct Row {
        std::string name;
        SshdFixture::Options options;
        bool page;
        std::string reason;
        // Compared only when the row has a page, as nothing records prompts otherwise.
        std::size_t prompts;
    };
    const std::vector<Row> rows{
        {"cancelled at the prompt", {.password = "secret-1"}, true, "cancelled at its prompt", 1},
        {"no page to ask", {.password = "secret-2"}, false, "Permission denied", 0},
        {"changed host key", {.changedHostKey = true}, true, "Host key verification failed", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh sshd and bridge, so no login or known key carries over from the
        // row before.
        Host h(row.options);
        std::unique_ptr<PromptPage> page;
        // No answer means cancel. The changed-key row never gets that far: ssh refuses such a key
        // without asking.
        if (row.page) page = std::make_unique<PromptPage>(*h.bridge, [](const Prompt&) { return std::nullopt; });
        auto t = h.open("endbox");
        // The WebSocket opens even though the login will fail; the failure arrives later, as its
        // close.
        ASSERT_TRUE(t->isOpen());
        EXPECT_TRUE(runUntil(*t, [&] { return t->ended(); }, 60s));
        // 1000 is the normal WebSocket closure, so only the reason text tells a failed login from
        // a finished one.
        EXPECT_EQ(t->closeCode(), 1000);
        EXPECT_NE(t->closeReason().find(row.reason), std::string::npos) << t->closeReason() << "\n" << t->output();
        if (page) EXPECT_EQ(page->prompts().size(), row.prompts);
        // ssh's warning is shown whole, not only its last line.
        if (row.options.changedHostKey)
            EXPECT_NE(t->output().find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << t->output();
    }
}

// The helper's socket takes only a helper that knows the broker's secret,
// and the page's end only a caller with the bridge's token.
TEST(SshPrompts, AHelperWithoutTheSecretAsksNothing) {
    Host h({.password = "unused"});
    PtyWsClient stranger(h.bridge->port(), std::string(64, 'b'), "/v1/prompts");
    EXPECT_FALSE(stranger.isOpen());
    EXPECT_EQ(stranger.httpStatus(), 401);
    // Would answer any prompt that got through, so the empty output checked below shows that
    // neither a question nor an answer passed.
    PromptPage page(*h.bridge, [](const Prompt&) { return std::string("leaked"); });
    std::string socket;
    for (const auto& e : std::filesystem::recursive_directory_iterator(h.runtime))
        if (e.is_socket()) socket = e.path().string();
    ASSERT_FALSE(socket.empty());
    SpawnOptions o{.program = zembu::testing::binDir() + "/zembu-desktop-bridge", .args = {"Password:"}};
    o.env = {"ZEMBU_ASKPASS_SOCKET=" + socket, "ZEMBU_ASKPASS_SECRET=" + std::string(64, '0'),
             "ZEMBU_ASKPASS_HOST=evil"};
    // Keeps error text out of run.output, which then holds only stdout, where ssh reads a helper's
    // answer.
    o.err = StdioMode::null;
    ProcessRun run = runProcess(o, std::chrono::seconds(20));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(exitCodeOf(run.status), 1);
    EXPECT_EQ(run.output, "");
    // A prompt that got through would reach the page on another thread, so this gives its 20 ms
    // loop time to record one before the list is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(page.prompts().empty());
}

}  // namespace
}  // namespace zembu::bridge
