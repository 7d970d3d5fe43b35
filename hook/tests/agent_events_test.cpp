/*
 * Tests the path of an agent's hook event from end to end: the agent-event command reads the
 * event, sends it to a running daemon, and the daemon's HTTP API and event stream show the
 * resulting record. The tests start real daemon processes with a home folder of their own, feed
 * them through runHook() or a shell of their own, and read the records back with agents(). The
 * command's exit status is part of what is checked: 0 sent, 3 unusable input, 4 no answer or no
 * token, 5 refused by the daemon, 64 bad arguments. Later tests add a tmux pane and an ssh host
 * behind the bridge.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/process_run.hpp"
#include "common/unique_fd.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/hook_process.hpp"
#include "tools/testing/ports.hpp"
#include "tools/testing/private_tmux.hpp"
#include "tools/testing/sshd_fixture.hpp"

namespace zembu::hook::testing {

using zembu::testing::environmentWith;
using zembu::testing::HookProcess;
using zembu::testing::hookProgram;
using zembu::testing::httpRequest;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// A home of its own per test, so the daemon's token and records are the test's.
struct Home {
    // The process id keeps parallel test processes apart and the counter keeps homes within one
    // process apart. A folder left by an earlier process with the same id is removed first, so old
    // records cannot leak into the test.
    Home() : path(::testing::TempDir() + "agents-home-" + std::to_string(::getpid()) + "-" + std::to_string(next++)) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Home() { fs::remove_all(path); }
    // The XDG variables are set along with HOME so that values from the developer's own
    // environment do not send the daemon's files elsewhere; records() expects them below this
    // home.
    std::vector<std::string> env() const { return {"HOME=" + path, "XDG_DATA_HOME=", "XDG_STATE_HOME="}; }
    std::string records() const { return path + "/.local/share/dev.zembu.desktop/agents.json"; }
    std::string path;
    static inline int next = 0;
};

// What one run of the command gave. exit stays -1 when the shell never got to print the status, as
// after a timeout.
struct HookRun {
    int exit = -1;
    std::string stderrText;
    bool timedOut = false;
};

// Runs `zembu-hook agent-event ARGS` under sh with standard input from
// `input` (a shell redirection), as an agent CLI runs its hook command.
HookRun runHook(const Home& home, const std::string& input, const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnv = {}) {
    // The script gets the program as $0 and the arguments as "$@", so a JSON argument with quotes
    // and spaces arrives unchanged. Only `input` is pasted into the script as shell text, so its
    // path must hold no spaces or shell characters. Standard output is captured along with
    // standard error, so a test that expects an empty stderrText also expects no normal output.
    SpawnOptions so;
    so.program = "/bin/sh";
    so.args = {"-c", "\"$0\" agent-event \"$@\" " + input + " 2>&1; echo \"exit=$?\"", hookProgram()};
    so.args.insert(so.args.end(), args.begin(), args.end());
    auto env = home.env();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    so.env = environmentWith(env);
    // The events in these tests name no working directory, so this is the one the record's cwd is
    // compared with.
    so.workingDir = home.path;
    ProcessRun run = runProcess(so, std::chrono::seconds(30));
    HookRun out;
    out.timedOut = run.timedOut;
    // The shell prints its marker last, so the search runs from the end: an "exit=" inside the
    // command's own text is not taken for the status. stoi stops at the newline after the number.
    auto at = run.output.rfind("exit=");
    if (at != std::string::npos) {
        out.exit = std::stoi(run.output.substr(at + 5));
        out.stderrText = run.output.substr(0, at);
    }
    return out;
}

// The stream is a temporary, so the file is flushed and closed before the path is returned and a
// command can read it at once. A file of the same name is overwritten, which lets the loops reuse
// "event.json".
std::string fileWith(const Home& home, const std::string& name, const std::string& content) {
    const std::string p = home.path + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

// Fetches the current list, in the daemon's order. It is a snapshot returned by value: a later
// event shows up only in a new call.
json::array agents(const HookProcess& hook) {
    auto res = httpRequest(hook.port(), "GET", "/v1/agents", hook.auth());
    EXPECT_EQ(res.status, 200) << res.raw;
    return json::parse(res.body).at("agents").as_array();
}

// The pointer leads into `list`, so the caller must keep the array in a variable for as long as it
// uses the result, and look the agent up again after assigning a new list.
const json::object* agentWithId(const json::array& list, std::string_view id) {
    for (const auto& a : list)
        if (a.at("id").as_string() == id) return &a.as_object();
    return nullptr;
}

std::string str(const json::object& o, std::string_view k) { return std::string(o.at(k).as_string()); }

}  // namespace

// Each row is one agent's events in order, and what its record says then.
TEST(AgentEvents, RecordsEachAgentsStateFromItsHookEvents) {
    // One daemon serves all rows, so the records pile up and the order in which the rows run
    // decides the list order checked at the end.
    Home home;
    HookProcess hook(home.env());
    struct Row {
        std::string name;
        std::vector<std::string> events;
        std::string wantId, wantState, wantTitle, wantMessage;
        int wantEvents;
    };
    // The rows also cover different spellings of the same facts: session_id, sessionId and
    // thread-id all give the record's id. In the first row the second event brings another prompt,
    // yet the title stays "fix the flaky test": the first prompt names the work.
    const std::vector<Row> rows = {
        {"a prompt, then a tool",
         {R"({"session_id":"s-work","hook_event_name":"UserPromptSubmit","prompt":"fix the flaky test"})",
          R"({"session_id":"s-work","hook_event_name":"PreToolUse","tool_name":"Bash","prompt":"later prompt"})"},
         "s-work", "working", "fix the flaky test", "", 2},
        {"asks for permission",
         {R"({"session_id":"s-ask","hook_event_name":"UserPromptSubmit","prompt":"deploy"})",
          R"({"session_id":"s-ask","hook_event_name":"Notification","message":"Claude needs your permission to use Bash"})"},
         "s-ask", "waiting", "deploy", "Claude needs your permission to use Bash", 2},
        {"stops",
         {R"({"session_id":"s-stop","hook_event_name":"UserPromptSubmit","prompt":"rename"})",
          R"({"session_id":"s-stop","hook_event_name":"Stop"})"},
         "s-stop", "done", "rename", "", 2},
        {"fails",
         {R"({"sessionId":"s-fail","event":"error","message":"rate limited","title":"Refactor parser"})"},
         "s-fail", "failed", "Refactor parser", "rate limited", 1},
        {"Codex's notify, as an argument",
         {"ARG" R"({"type":"agent-turn-complete","thread-id":"t-codex","input-messages":["write docs"],"last-assistant-message":"Docs written."})"},
         "t-codex", "done", "write docs", "Docs written.", 1},
        {"an unknown event keeps the state",
         {R"({"session_id":"s-odd","hook_event_name":"PreCompact","trigger":"auto"})"},
         "s-odd", "working", "", "", 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        for (const auto& e : r.events) {
            // The "ARG" prefix marks an event that is passed as the last command-line argument
            // instead of on standard input; substr(3) takes the mark off again.
            HookRun run = e.starts_with("ARG")
                              ? runHook(home, "</dev/null", {"--port", std::to_string(hook.port()), e.substr(3)})
                              : runHook(home, "<" + fileWith(home, "event.json", e),
                                        {"--port", std::to_string(hook.port())});
            ASSERT_EQ(run.exit, 0) << run.stderrText;
            EXPECT_EQ(run.stderrText, "");
        }
        auto list = agents(hook);
        // `a` points into `list`, which therefore has to outlive the checks below.
        const json::object* a = agentWithId(list, r.wantId);
        ASSERT_NE(a, nullptr) << json::serialize(list);
        EXPECT_EQ(str(*a, "state"), r.wantState);
        EXPECT_EQ(str(*a, "title"), r.wantTitle);
        EXPECT_EQ(str(*a, "lastMessage"), r.wantMessage);
        EXPECT_EQ(a->at("events").as_int64(), r.wantEvents);
        EXPECT_EQ(str(*a, "cwd"), home.path);
        // Process 1 is init, so a larger number shows that the record names some other process as
        // the agent.
        EXPECT_GT(a->at("agentPid").as_int64(), 1);
        // Equal times are allowed, because a record made by a single event was first and last seen
        // at the same moment.
        EXPECT_LE(a->at("firstSeen").as_int64(), a->at("lastSeen").as_int64());
    }
    // Fields it does not read are kept as they came.
    const auto all = agents(hook);
    const json::object* odd = agentWithId(all, "s-odd");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(json::serialize(odd->at("raw")), R"({"trigger":"auto"})");
    // Waiting for you first, then the newest activity.
    auto list = agents(hook);
    std::vector<std::string> order;
    for (const auto& a : list) order.push_back(std::string(a.at("id").as_string()));
    // s-ask is the one waiting, so it leads although its row ran second. The others follow in
    // reverse order of the rows, from s-odd, which ran last, back to s-work, which ran first.
    EXPECT_EQ(order, (std::vector<std::string>{"s-ask", "s-odd", "t-codex", "s-fail", "s-stop", "s-work"}));
    EXPECT_EQ(hook.stop(SIGTERM), 0);
}

TEST(AgentEvents, MalformedInputIsRefusedWithItsStatus) {
    Home home;
    HookProcess hook(home.env());
    const std::string port = std::to_string(hook.port());
    struct Row {
        std::string name, input;
        std::string wantMessage;
    };
    // The inputs fail at different stages, and the message tells which: not JSON at all, JSON that
    // stops early, whole JSON of the wrong kind, and an object that names neither a session nor an
    // event. The last row is well-formed with an id, and its 300 * 1024 = 307200 characters of
    // message exceed the limit of 262144 bytes, so size alone is the ground for refusing it.
    const std::vector<Row> rows = {
        {"not JSON", "hello agent\n", "is not JSON"},
        {"cut short", R"({"session_id":"s)", "ends too soon"},
        {"an array", R"([{"session_id":"s"}])", "not a JSON object"},
        {"a string", R"("Stop")", "not a JSON object"},
        {"no id and no event name", R"({"cwd":"/tmp","message":"hi"})", "neither a session id nor an event name"},
        {"nothing", "", "no event on standard input"},
        {"over 256 KiB", R"({"session_id":"big","message":")" + std::string(300 * 1024, 'x') + "\"}", "over 256 KiB"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        HookRun run = runHook(home, "<" + fileWith(home, "event.json", r.input), {"--port", port});
        EXPECT_EQ(run.exit, 3) << run.stderrText;
        EXPECT_NE(run.stderrText.find(r.wantMessage), std::string::npos) << run.stderrText;
    }
    // Bad arguments are never status 2, which Claude Code takes as "block the tool".
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "0"}, {"--port"}, {"--bogus"}}) {
        // Standard input is empty here, which would give status 3, so a 64 also shows that the
        // arguments are judged before the input.
        HookRun run = runHook(home, "</dev/null", args);
        EXPECT_EQ(run.exit, 64) << run.stderrText;
    }
    // The daemon was up all along, so an empty list shows that none of the refused inputs left a
    // record.
    EXPECT_EQ(agents(hook).size(), 0u);
    EXPECT_EQ(hook.stop(SIGTERM), 0);
}

// An agent that never closes the hook's standard input: the hook reads the
// first whole value and goes on, or gives up at its bound.
TEST(AgentEvents, AStandardInputThatNeverClosesDoesNotHoldTheHook) {
    Home home;
    HookProcess hook(home.env());
    const std::string port = std::to_string(hook.port());
    const std::string fifo = home.path + "/stdin";
    // One FIFO serves all rows. Its unread bytes vanish once every descriptor on it is closed, so
    // each row's shell starts with an empty one.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        std::string name, written;
        int wantExit;
    };
    const std::vector<Row> rows = {
        {"a whole event, then nothing", R"({"session_id":"s-open","hook_event_name":"Stop"})", 0},
        {"half an event, then nothing", R"({"session_id":"s-half",)", 3},
        {"nothing at all", "", 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The text goes into single quotes in the script, so a row's event must not contain a
        // single quote itself.
        const std::string write = r.written.empty() ? "" : "printf '%s' '" + r.written + "' >&3; ";
        SpawnOptions so;
        so.program = "/bin/sh";
        // The shell opens the FIFO for reading and writing on descriptor 3. Such an open does not
        // wait for a second party on Linux, and because the shell keeps a writing end, the command
        // never sees end of file on its input. The event is written before the command starts; it
        // is short enough to wait in the pipe's buffer.
        so.args = {"-c", "exec 3<>" + fifo + "; " + write + "\"$0\" agent-event --port " + port +
                             " <&3 2>&1; echo \"exit=$?\"",
                   hookProgram()};
        so.env = environmentWith(home.env());
        ProcessRun run = runProcess(so, std::chrono::seconds(30));
        // The runner's 30 seconds only catch a command that hangs; the command's own bound has to
        // end it well before that.
        ASSERT_FALSE(run.timedOut) << run.output;
        EXPECT_NE(run.output.find("exit=" + std::to_string(r.wantExit)), std::string::npos) << run.output;
    }
    const auto list = agents(hook);
    EXPECT_NE(agentWithId(list, "s-open"), nullptr);
    EXPECT_EQ(hook.stop(SIGTERM), 0);
}

// A missing daemon and one that takes the connection but never answers:
// the hook gives up with its status instead of holding the agent up.
TEST(AgentEvents, GivesUpWhenNoDaemonAnswers) {
    Home home;
    {
        // This daemon runs only to leave a token in the home. Without it each row below would end
        // at the missing token and never try to connect.
        HookProcess first(home.env());  // makes the token
        EXPECT_EQ(first.stop(SIGTERM), 0);
    }
    const std::string event = fileWith(home, "event.json", R"({"session_id":"s","hook_event_name":"Stop"})");

    // A listening socket whose connections nobody accepts. The kernel completes the handshake for
    // the backlog, so the command connects and sends, and then waits for an answer that does not
    // come.
    UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the kernel picks a free one, which getsockname() reads back
    // below.
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent.get(), 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    const int silentPort = ntohs(addr.sin_port);
    const int nobodyPort = zembu::testing::unusedPort();

    struct Row {
        std::string name;
        std::vector<std::string> args, env;
        std::string wantMessage;
    };
    // Two rows aim at a port where nothing listens, one through --port and one through
    // ZEMBU_HOOK_PORT with no arguments, and so show both ways to name the port. The third
    // connects to the silent socket and must run into the 2 second limit.
    const std::vector<Row> rows = {
        {"nothing listens", {"--port", std::to_string(nobodyPort)}, {}, "no daemon on 127.0.0.1:"},
        {"the port from the environment", {}, {"ZEMBU_HOOK_PORT=" + std::to_string(nobodyPort)}, "no daemon on"},
        {"it never answers", {"--port", std::to_string(silentPort)}, {}, "did not answer within 2 s"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        HookRun run = runHook(home, "<" + event, r.args, r.env);
        ASSERT_FALSE(run.timedOut);
        // An absent daemon and a silent one share status 4; only the message tells them apart.
        EXPECT_EQ(run.exit, 4) << run.stderrText;
        EXPECT_NE(run.stderrText.find(r.wantMessage), std::string::npos) << run.stderrText;
    }
    // No daemon has ever run for this user: no token to send.
    Home fresh;
    // Nothing listens on this port either, so the message about the token shows that the missing
    // token is reported ahead of the failed connection.
    HookRun run = runHook(fresh, "<" + event, {"--port", std::to_string(nobodyPort)});
    EXPECT_EQ(run.exit, 4) << run.stderrText;
    EXPECT_NE(run.stderrText.find("no daemon token"), std::string::npos) << run.stderrText;
}

TEST(AgentEvents, ADaemonOfAnotherTokenRefusesTheEvent) {
    Home home, other;
    HookProcess hook(home.env());
    // Starting it creates the token in the second home. The command is run with that home but with
    // the first daemon's port, so it presents a token that is valid, only not there.
    HookProcess otherHook(other.env());  // the other user's token
    const std::string event = fileWith(other, "event.json", R"({"session_id":"s","hook_event_name":"Stop"})");
    HookRun run = runHook(other, "<" + event, {"--port", std::to_string(hook.port())});
    EXPECT_EQ(run.exit, 5) << run.stderrText;
    EXPECT_NE(run.stderrText.find("401 missing or wrong daemon token"), std::string::npos) << run.stderrText;
    // Neither token may appear in the error text, since an agent may show or log what its hook
    // command prints.
    EXPECT_EQ(run.stderrText.find(hook.token()), std::string::npos);
    EXPECT_EQ(run.stderrText.find(otherHook.token()), std::string::npos);
    // The refused event must not leave a record in the daemon that turned it away.
    EXPECT_EQ(agents(hook).size(), 0u);
    EXPECT_EQ(hook.stop(SIGTERM), 0);
    EXPECT_EQ(otherHook.stop(SIGTERM), 0);
}

TEST(AgentEvents, RecordsOutliveARestartAndCanBeForgotten) {
    Home home;
    const std::string event = fileWith(home, "e.json", R"({"session_id":"kept","hook_event_name":"UserPromptSubmit","prompt":"keep me"})");
    {
        HookProcess hook(home.env());
        // The block ends with the daemon stopped, so what is checked after it can only come from
        // the file on disk.
        ASSERT_EQ(runHook(home, "<" + event, {"--port", std::to_string(hook.port())}).exit, 0);
        fileWith(home, "e2.json", R"({"session_id":"gone","hook_event_name":"Stop"})");
        ASSERT_EQ(runHook(home, "<" + home.path + "/e2.json", {"--port", std::to_string(hook.port())}).exit, 0);
        EXPECT_EQ(hook.stop(SIGTERM), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(home.records().c_str(), &st), 0);
    // Prompts and messages are in this file, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    HookProcess hook(home.env());
    auto list = agents(hook);
    // Both records are back after the restart, including "gone", which the first row below then
    // deletes.
    ASSERT_EQ(list.size(), 2u);
    const json::object* kept = agentWithId(list, "kept");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(str(*kept, "title"), "keep me");

    struct Row {
        std::string method, target;
        int want;
    };
    // The order matters. The first DELETE removes the record and answers 204; the same request
    // again finds nothing and answers 404. POST on the same path without an id gets 400, not 405,
    // so the method is accepted and the id is what it lacks. The GET with id=kept must be refused
    // without forgetting anything, which the count of 1 after the loop confirms.
    const Row rows[] = {
        {"DELETE", "/v1/agents/forget?id=gone", 204},
        {"DELETE", "/v1/agents/forget?id=gone", 404},
        {"POST", "/v1/agents/forget", 400},
        {"GET", "/v1/agents/forget?id=kept", 405},
        {"POST", "/v1/agents", 405},
        {"GET", "/v1/agents/events", 405},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.method + " " + r.target);
        auto res = httpRequest(hook.port(), r.method, r.target, hook.auth());
        EXPECT_EQ(res.status, r.want) << res.raw;
    }
    EXPECT_EQ(agents(hook).size(), 1u);
    EXPECT_EQ(hook.stop(SIGTERM), 0);
    // A third daemon on the same home shows that the deletion reached the file too: one record
    // comes back, not two.
    HookProcess again(home.env());
    EXPECT_EQ(agents(again).size(), 1u);
    EXPECT_EQ(again.stop(SIGTERM), 0);
}

// The stream sends the list at once, then again after a change.
TEST(AgentEvents, StreamSendsTheListThenEachChange) {
    Home home;
    HookProcess hook(home.env());
    const std::string port = std::to_string(hook.port());
    // An event sent before the stream is opened, so that the first list has something in it to
    // wait for.
    ASSERT_EQ(runHook(home, "<" + fileWith(home, "a.json", R"({"session_id":"first","hook_event_name":"Stop"})"),
                      {"--port", port}).exit, 0);

    // The stream's response does not end by itself, so the test reads from a plain socket, where
    // it can stop after any piece of text.
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(hook.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A receive that waits 20 seconds fails, which makes readUntil() return false, so a missing
    // event fails the test instead of hanging it.
    timeval tv{20, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET /v1/agents/stream HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + hook.tokenHeader() + "\r\n\r\n";
    ASSERT_EQ(::send(s.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string got;
    // Appends to `got` until `what` appears at or after `from`. One receive may bring more than
    // was asked for, so `got` can already hold later text. False means that the connection ended,
    // failed or stayed silent too long.
    auto readUntil = [&](const std::string& what, std::size_t from) {
        char buf[4096];
        while (got.find(what, from) == std::string::npos) {
            ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    };
    ASSERT_TRUE(readUntil("\"first\"", 0)) << got;
    EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got;
    EXPECT_NE(got.find("event: agents\ndata: {\"agents\":["), std::string::npos) << got;
    // What was received up to here belongs to the first list; searching from the mark finds only
    // text that came after it.
    const std::size_t mark = got.size();
    ASSERT_EQ(runHook(home, "<" + fileWith(home, "b.json", R"({"session_id":"second","hook_event_name":"Notification","message":"ok?"})"),
                      {"--port", port}).exit, 0);
    ASSERT_TRUE(readUntil("\"second\"", mark)) << got;
    const std::string change = got.substr(mark);
    EXPECT_NE(change.find("\"first\""), std::string::npos) << change;
    // "second" came as a Notification and is waiting, "first" has stopped. The smaller offset
    // means the earlier place in the list.
    EXPECT_LT(change.find("\"second\""), change.find("\"first\"")) << "waiting for you comes first";
    // A blank line ends an event in the event-stream format. Reading up to it leaves no tail of
    // this event behind to be mistaken for part of the next.
    ASSERT_TRUE(readUntil("\n\n", mark));
    EXPECT_EQ(httpRequest(hook.port(), "DELETE", "/v1/agents/forget?id=second", hook.auth()).status, 204);
    // Only readUntil() adds to `got`, so taking the mark after the DELETE loses nothing: the event
    // it causes is still unread.
    const std::size_t mark2 = got.size();
    ASSERT_TRUE(readUntil("event: agents", mark2));
    // The event must be complete before the check below. In a half-read one the missing name would
    // prove nothing.
    ASSERT_TRUE(readUntil("\n\n", mark2));
    EXPECT_EQ(got.find("\"second\"", mark2), std::string::npos) << got.substr(mark2);
    s = UniqueFd();
    EXPECT_EQ(hook.stop(SIGTERM), 0);
}

// The stand-in agent run in a tmux pane: its events carry the pane.
TEST(AgentEvents, AnAgentInATmuxPaneIsToldByItsPane) {
    Home home;
    HookProcess hook(home.env());
    // A tmux server of the test's own, so the session name "agents" cannot clash with the
    // developer's sessions.
    zembu::testing::PrivateTmux tmux;
    const std::string done = home.path + "/agent-ended";
    const std::string script = std::string(ZEMBU_SOURCE_DIR) + "/tools/testing/agent_stand_in.sh";
    // The pane's shell gets the test's home through env, because the command must find the
    // daemon's token there. After the script ends its exit status goes to the `done` file, and the
    // sleep keeps the pane open, since tmux would otherwise close the session with its last
    // command.
    const std::string command = "env HOME=" + home.path + " XDG_DATA_HOME= XDG_STATE_HOME= HOOK='" + hookProgram() +
                                " agent-event --port " + std::to_string(hook.port()) + "' SESSION=pane-agent sh " +
                                script + " 'sort the imports'; echo $? > " + done + "; sleep 60";
    auto made = tmux.run({"new-session", "-d", "-s", "agents", "-x", "80", "-y", "24", "-c", home.path, command});
    ASSERT_EQ(exitCodeOf(made.status), 0) << made.output;
    auto pane = tmux.run({"display-message", "-p", "-t", "agents", "#{pane_id}"});
    // tmux ends the id with a newline, which would spoil the comparison with the record's pane.
    const std::string paneId = pane.output.substr(0, pane.output.find('\n'));
    ASSERT_TRUE(paneId.starts_with("%")) << pane.output;

    // It asks; the answer lets it finish.
    bool asked = false;
    // Polls for up to 600 * 50 ms = 30 seconds plus the time of the requests. The agent may not be
    // in the list yet, so a missing record counts as not asked.
    for (int i = 0; i < 600 && !asked; ++i) {
        const auto now = agents(hook);
        auto a = agentWithId(now, "pane-agent");
        asked = a && str(*a, "state") == "waiting";
        if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(asked);
    auto list = agents(hook);
    const json::object* a = agentWithId(list, "pane-agent");
    // The command is given no pane, socket or session name as an argument; these have to come from
    // the tmux environment it runs in.
    EXPECT_EQ(str(*a, "pane"), paneId);
    EXPECT_EQ(str(*a, "tmuxSocket"), tmux.socket());
    EXPECT_EQ(str(*a, "tmuxSession"), "agents");
    EXPECT_EQ(str(*a, "tmuxWindow"), "0");
    EXPECT_EQ(str(*a, "title"), "sort the imports");
    EXPECT_EQ(str(*a, "toolName"), "Bash");
    EXPECT_EQ(json::serialize(a->at("raw").at("notification_type")), "\"permission_prompt\"");
    // Typed into the pane as a person would answer; the script waits for it before it goes on.
    ASSERT_EQ(exitCodeOf(tmux.run({"send-keys", "-t", paneId, "y", "Enter"}).status), 0);
    std::string ended;
    // The file appears only when the script is over. Until then the read fails or gives nothing
    // and `ended` stays empty, which keeps the loop going for up to about 30 seconds.
    for (int i = 0; i < 600 && ended.empty(); ++i) {
        std::ifstream(done) >> ended;
        if (ended.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ended, "0");
    list = agents(hook);
    // Assigning the new list replaced the array that `a` pointed into, so the agent is looked up
    // again.
    a = agentWithId(list, "pane-agent");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(str(*a, "state"), "done");
    // Counts the events of the whole script, those before the question and those after the answer.
    EXPECT_EQ(a->at("events").as_int64(), 5);
    EXPECT_EQ(hook.stop(SIGTERM), 0);
}

// A remote host's agents reach the page through the bridge's host proxy:
// the daemon behind a real sshd, proven by its token, its stream relayed as sent.
TEST(AgentEvents, StreamThroughTheBridgesHostProxy) {
    Home home;
    zembu::testing::SshdFixture::Options so;
    // Sessions on the ssh host get the same home as the daemon, so that the token found there is
    // the one this daemon accepts.
    so.sessionEnv = {"HOME=" + home.path};
    zembu::testing::SshdFixture sshd(so);
    HookProcess hook(home.env());
    zembu::testing::BridgeProcess::Options bo;
    // The bridge takes its environment from the fixture, so the ssh it runs reaches the test's
    // sshd under the name devbox.
    bo.env = sshd.environment();
    zembu::testing::BridgeProcess bridge(bo);

    // "%23" is an encoded "#"; written plainly it would start a URL fragment. With the daemon on
    // port 41000 the host part is "devbox%2341000", which decodes to "devbox#41000".
    const std::string target = "/gateway/hosts/devbox%23" + std::to_string(hook.port()) + "/v1/agents/stream";
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(bridge.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Half as long again as in the direct stream test, because the bridge has to set up its ssh
    // connection before the first byte can come.
    timeval tv{30, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The client presents the bridge's token only. The daemon's own token is not in this request,
    // so the bridge has to supply it on the way.
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zembu-Bridge-Token: " +
                            bridge.token() + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(s.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string got;
    auto readUntil = [&](const std::string& what, std::size_t from) {
        char buf[4096];
        while (got.find(what, from) == std::string::npos) {
            ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    };
    // On failure the bridge's error output is printed as well, since the reason is likely to be on
    // the ssh side and not in the response.
    ASSERT_TRUE(readUntil("event: agents", 0)) << got << bridge.stderrText();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got;
    const std::size_t mark = got.size();
    // The event goes straight to the daemon, as from an agent on that host; only the stream passes
    // through the bridge.
    ASSERT_EQ(runHook(home, "<" + fileWith(home, "r.json", R"({"session_id":"remote-agent","hook_event_name":"Notification","message":"which branch?"})"),
                      {"--port", std::to_string(hook.port())}).exit, 0);
    // The text arrives after the mark while the response is still open, so the proxy must pass on
    // each piece as it comes and not wait for the end of the body.
    ASSERT_TRUE(readUntil("which branch?", mark)) << got;
    s = UniqueFd();
    EXPECT_EQ(bridge.stop(SIGTERM), 0) << bridge.stderrText();
    EXPECT_EQ(hook.stop(SIGTERM), 0);
}

}  // namespace zembu::hook::testing
