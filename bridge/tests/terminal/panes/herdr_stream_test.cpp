// One herdr pane through the real bridge, the sshd fixture and real ssh; the
// host's herdr is the stand-in under tools/herdr_stand_in, whose panes are
// scripts the tests write.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "bridge/tests/pty_ws_client.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/files.hpp"
#include "tools/testing/sshd_fixture.hpp"

namespace zembu::bridge {
namespace {

using namespace std::chrono_literals;
using zembu::testing::BridgeProcess;
using zembu::testing::FakeDaemon;
using zembu::testing::SshdFixture;
namespace fs = std::filesystem;

using zembu::testing::readFile;

class HerdrPaneStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd = new SshdFixture();
        herdrDir = sshd->dir() + "/herdr-host";
        fs::create_directories(herdrDir + "/panes");
        fs::copy_file(std::string(ZEMBU_SOURCE_DIR) + "/tools/herdr_stand_in/herdr", herdrDir + "/herdr");
        daemon = new FakeDaemon({"FAKE_HOOKD_MUX_PATH=" + herdrDir + "/herdr"});
        BridgeProcess::Options o;
        o.env = sshd->environment();
        o.extraArgs = {"--control-dir", sshd->dir()};
        bridge = new BridgeProcess(o);
    }
    static void TearDownTestSuite() {
        delete bridge;
        delete daemon;
        delete sshd;
    }
    void SetUp() override {
        fs::remove(herdrDir + "/herdr-args");
        fs::remove(herdrDir + "/herdr-input");
    }

    // A pane of the stand-in: `script` runs in it after `records` are sent as they stand.
    static void pane(const std::string& name, const std::string& script, const std::string& records = "") {
        std::ofstream(herdrDir + "/panes/" + name) << script;
        if (!records.empty()) std::ofstream(herdrDir + "/panes/" + name + ".records") << records;
    }
    static std::string query(const std::string& pane, const std::string& extra = "") {
        return "/v1/pty?host=devbox%23" + std::to_string(daemon->port()) + "&mux=herdr&muxSession=work&pane=" + pane +
               extra;
    }
    static std::unique_ptr<PtyWsClient> connect(const std::string& path) {
        return std::make_unique<PtyWsClient>(bridge->port(), bridge->token(), path);
    }
    static boost::json::value herdrArgs() { return boost::json::parse(readFile(herdrDir + "/herdr-args")); }
    static std::string herdrInput() { return readFile(herdrDir + "/herdr-input"); }

    static inline SshdFixture* sshd = nullptr;
    static inline FakeDaemon* daemon = nullptr;
    static inline BridgeProcess* bridge = nullptr;
    static inline std::string herdrDir;
};

TEST_F(HerdrPaneStream, ThePaneIsAPlainTerminalBothWays) {
    pane("3", "echo pane-ready; exec /bin/sh\n");
    auto c = connect(query("3"));
    ASSERT_TRUE(c->isOpen());
    ASSERT_TRUE(c->waitOutput("pane-ready"));
    EXPECT_EQ(herdrArgs(), boost::json::parse(R"(["--session","work","terminal","session","control","3",
        "--takeover","--cols","120","--rows","32"])"));
    c->input("stty size; echo sum-$((6*7))\n");
    ASSERT_TRUE(c->waitOutput("sum-42"));
    EXPECT_NE(c->output().find("32 120"), std::string::npos);

    // Messages herdr has no use for never reach it; the others arrive as
    // one record each, in order.
    c->send(R"({"type":"select","pane":"4"})");
    c->resize(501, 24);
    c->send(R"({"type":"scroll","direction":"left","lines":3})");
    c->send(R"({"type":"scroll","direction":"up","lines":1001})");
    c->send(R"({"type":"input","data":""})");
    c->resize(80, 24);
    c->send(R"({"type":"scroll","direction":"up","lines":3})");
    c->input("stty size\n");
    ASSERT_TRUE(c->waitOutput("24 80"));
    EXPECT_EQ(herdrInput(),
              R"({"bytes":"c3R0eSBzaXplOyBlY2hvIHN1bS0kKCg2KjcpKQo=","type":"terminal.input"})"
              "\n"
              R"({"cols":80,"rows":24,"type":"terminal.resize"})"
              "\n"
              R"({"direction":"up","lines":3,"type":"terminal.scroll"})"
              "\n"
              R"({"bytes":"c3R0eSBzaXplCg==","type":"terminal.input"})"
              "\n");
}

TEST_F(HerdrPaneStream, SizeFromTheQueryWithinLimits) {
    pane("w1:p2", "exec sleep 30\n");
    {
        auto c = connect(query("w1:p2", "&cols=200&rows=300"));
        ASSERT_TRUE(c->isOpen());
        ASSERT_TRUE(c->waitFor([] { return fs::exists(herdrDir + "/herdr-args"); }, 60s));
        c->close();
    }
    EXPECT_EQ(herdrArgs(), boost::json::parse(R"(["--session","work","terminal","session","control","w1:p2",
        "--takeover","--cols","200","--rows","32"])"));
}

// Blank and broken lines are skipped (logged), a frame with a bad tail
// still shows its good part, and herdr's closing record ends the stream
// with its reason, after everything before it.
TEST_F(HerdrPaneStream, RecordsFromHerdrAndItsClosingReason) {
    pane("a.b-c_d", "exec sleep 30\n",
         "\n"
         "not json\n"
         R"({"type":"terminal.frame","bytes":"aGk="})"
         "\n"
         R"({"type":"terminal.title","bytes":"eHg="})"
         "\n"
         R"({"TYPE":"terminal.frame","Bytes":"IHRoZXJl*"})"
         "\n"
         R"({"type":"terminal.closed","reason":"  pane taken over by another client  "})"
         "\n"
         R"({"type":"terminal.frame","bytes":"bGF0ZQ=="})"
         "\n");
    auto c = connect(query("a.b-c_d"));
    ASSERT_TRUE(c->isOpen());
    ASSERT_TRUE(c->waitFor([&] { return c->ended(); }, 60s));
    EXPECT_EQ(c->output(), "hi there");
    EXPECT_EQ(c->closeCode(), 1000);
    EXPECT_EQ(c->closeReason(), "pane taken over by another client");
    // The bridge's error output reaches the test through a reader of its own.
    EXPECT_TRUE(c->waitFor([&] { return bridge->stderrText().find("bad herdr control record") != std::string::npos; },
                           30s));
}

TEST_F(HerdrPaneStream, TheCloseReasonSaysWhyThePaneEnded) {
    struct Row {
        std::string pane, script, records, reason;
    } rows[] = {
        // The pane's program ended: herdr says so.
        {"ends", "echo bye; exit 3\n", "", "pane ends exited with status 3"},
        // herdr closed without a reason while it still runs: no reason.
        {"quiet", "exec sleep 30\n", R"({"type":"terminal.closed","reason":""})" "\n", ""},
        // No such pane: herdr fails, and what it said is the reason.
        {"nope", "", "", "herdr: no pane nope in session work"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pane);
        if (!r.script.empty()) pane(r.pane, r.script, r.records);
        auto c = connect(query(r.pane));
        ASSERT_TRUE(c->isOpen());
        ASSERT_TRUE(c->waitFor([&] { return c->ended(); }, 60s));
        EXPECT_EQ(c->closeCode(), 1000);
        EXPECT_EQ(c->closeReason(), r.reason);
    }
    // A long reason is cut to 120 bytes without splitting a character.
    std::string longReason(119, 'r');
    pane("long", "exec sleep 30\n", R"({"type":"terminal.closed","reason":")" + longReason + "\xC3\xA9xyz\"}\n");
    auto c = connect(query("long"));
    ASSERT_TRUE(c->waitFor([&] { return c->ended(); }, 60s));
    EXPECT_EQ(c->closeReason(), longReason);
}

TEST_F(HerdrPaneStream, BadPanesAreRefusedBeforeAnythingRuns) {
    for (const std::string& bad : std::vector<std::string>{"a%20b", "a%2Fb", std::string(129, 'p'), "a%27b"}) {
        SCOPED_TRACE(bad);
        auto res = zembu::testing::httpRequest(bridge->port(), "GET", query(bad),
                                               {{"X-Zembu-Bridge-Token", bridge->token()}});
        EXPECT_EQ(res.status, 400);
        EXPECT_EQ(res.body, "{\"error\":\"invalid pane\"}\n");
    }
    EXPECT_FALSE(fs::exists(herdrDir + "/herdr-args"));
}

}  // namespace
}  // namespace zembu::bridge
