/*
 * Checks how the query string of a terminal request becomes something to run. parsePtyQuery
 * decodes the text into fields without refusing anything, and ptyTarget then either builds the
 * multiplexer's attach arguments or returns a refusal with a reason, a status and a message. The
 * last test covers the sidebar mode and the pane names allowed for each multiplexer.
 */
#include "terminal/protocol/pty_query.hpp"

#include <gtest/gtest.h>

namespace zembu::bridge {
namespace {

using Args = std::vector<std::string>;

TEST(PtyQuery, Parse) {
    struct Row {
        std::string raw;
        std::string host, mux, session, pane;
        // Keeps a missing key (no value) apart from a bare one (empty string). When the key is
        // repeated the first value wins, so true followed by false gives true.
        std::optional<std::string> hideSidebar;
        // A size that is malformed or too large reads as 0: 500 columns are kept and 501 become 0,
        // and so does 2x. Text is decoded once, so %253 gives the pane name %3.
        int cols, rows;
    } rows[] = {
        {"", "", "", "", "", std::nullopt, 0, 0},
        {"host=devbox&mux=tmux&muxSession=main", "devbox", "tmux", "main", "", std::nullopt, 0, 0},
        {"mux=tmux%3Awork&host=a+b", "a b", "tmux:work", "", "", std::nullopt, 0, 0},
        {"mux=herdr&hideSidebar", "", "herdr", "", "", "", 0, 0},
        {"mux=herdr&hideSidebar=true&hideSidebar=false", "", "herdr", "", "", "true", 0, 0},
        {"mux=tmux&pane=%253&cols=90&rows=25", "", "tmux", "", "%3", std::nullopt, 90, 25},
        {"pane=1&cols=501&rows=0", "", "", "", "1", std::nullopt, 0, 0},
        {"pane=1&cols=-1&rows=2x", "", "", "", "1", std::nullopt, 0, 0},
        {"pane=1&cols=500&rows=200", "", "", "", "1", std::nullopt, 500, 200},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.raw);
        const PtyQuery q = parsePtyQuery(r.raw);
        EXPECT_EQ(q.host, r.host);
        EXPECT_EQ(q.mux, r.mux);
        EXPECT_EQ(q.muxSession, r.session);
        EXPECT_EQ(q.hideSidebar, r.hideSidebar);
        EXPECT_EQ(q.pane.muxSession, r.session);
        EXPECT_EQ(q.pane.pane, r.pane);
        EXPECT_EQ(q.pane.cols, r.cols);
        EXPECT_EQ(q.pane.rows, r.rows);
    }
}

TEST(PtyQuery, Target) {
    using Reason = PtyRefusal::Reason;
    struct Row {
        std::string raw;
        std::string mux;
        Args serverArgs, attachArgs, rgbOptions;
        // When set, only the refusal is compared. An unknown server name gets 422, a bad session
        // or multiplexer 400. The name default needs no server arguments, while work becomes -L
        // work.
        std::optional<Reason> reason;
        int status;
        std::string message;
    } rows[] = {
        {"mux=tmux&muxSession=main", "tmux", {}, {"-u", "attach", "-t", "main"}, {"-T", "RGB"}, std::nullopt, 0, ""},
        {"mux=tmux:work", "tmux", {"-L", "work"}, {"-L", "work", "-u", "attach"}, {"-T", "RGB"}, std::nullopt, 0, ""},
        {"mux=tmux:default", "tmux", {}, {"-u", "attach"}, {"-T", "RGB"}, std::nullopt, 0, ""},
        {"mux=herdr&muxSession=s", "herdr", {}, {"--session", "s"}, {}, std::nullopt, 0, ""},
        {"mux=tmux&muxSession=a;b", "", {}, {}, {}, Reason::muxSession, 400, "invalid muxSession"},
        {"mux=tmux&muxSession=a%01b", "", {}, {}, {}, Reason::muxSession, 400,
         "invalid muxSession: control characters are not allowed"},
        {"mux=tmux:..", "", {}, {}, {}, Reason::tmuxServer, 422, "unknown tmux server .."},
        {"mux=tmux:", "", {}, {}, {}, Reason::tmuxServer, 422, "unknown tmux server "},
        {"mux=zellij", "", {}, {}, {}, Reason::mux, 400, "mux must be herdr or tmux"},
        {"", "", {}, {}, {}, Reason::mux, 400, "mux must be herdr or tmux"},
        // The session is checked before the server, the server before the multiplexer.
        {"mux=tmux:..&muxSession=a$b", "", {}, {}, {}, Reason::muxSession, 400, "invalid muxSession"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.raw);
        const PtyTarget t = ptyTarget(parsePtyQuery(r.raw));
        // Stops the test on a mismatch, because the reason is dereferenced below.
        ASSERT_EQ(t.refusal.has_value(), r.reason.has_value());
        if (t.refusal) {
            EXPECT_EQ(t.refusal->reason, *r.reason);
            EXPECT_EQ(t.refusal->status, r.status);
            EXPECT_EQ(t.refusal->message, r.message);
            continue;
        }
        EXPECT_EQ(t.mux, r.mux);
        // The server arguments are returned on their own and also stand at the front of the attach
        // arguments.
        EXPECT_EQ(t.serverArgs, r.serverArgs);
        EXPECT_EQ(t.attach.args, r.attachArgs);
        EXPECT_EQ(t.attach.rgbOptions, r.rgbOptions);
    }
}

TEST(PtyQuery, SidebarModeAndPaneNames) {
    EXPECT_EQ(herdrSidebarMode(parsePtyQuery("hideSidebar=true")), "hidden");
    EXPECT_EQ(herdrSidebarMode(parsePtyQuery("hideSidebar=false")), "compact");
    // Only the exact value true hides the sidebar; the bare key counts as compact, like false.
    EXPECT_EQ(herdrSidebarMode(parsePtyQuery("hideSidebar")), "compact");
    EXPECT_TRUE(validPaneName("tmux", "%3"));
    EXPECT_FALSE(validPaneName("tmux", "a'b"));
    // The rule depends on the multiplexer: tmux panes look like %3, while herdr accepts names with
    // a colon such as w1:p2 but no space.
    EXPECT_TRUE(validPaneName("herdr", "w1:p2"));
    EXPECT_FALSE(validPaneName("herdr", "a b"));
}

}  // namespace
}  // namespace zembu::bridge
