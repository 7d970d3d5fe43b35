/*
 * Checks which tmux server names are accepted and which tmux flags select the server: -L for a
 * plain name, -S for a socket path.
 */
#include "terminal/protocol/tmux_server.hpp"

#include <gtest/gtest.h>

namespace zembu::bridge {
namespace {

using Args = std::vector<std::string>;

TEST(TmuxServer, validTmuxServer) {
    // Dots are fine in a plain name unless it is exactly "." or "..", so "..." passes. A name with
    // a slash must be an absolute path without a ".." part.
    struct Row {
        std::string name;
        bool valid;
    } rows[] = {
        {"work", true},
        {"default", true},
        {"a.b_c@d+e-f", true},
        {"A9", true},
        {"...", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a;b", false},
        {"a b", false},
        {"a$b", false},
        {"caf\xc3\xa9", false},
        {"/tmp/tmux-1000/default", true},
        {"/tmp/../etc/x", false},
        {"/tmp/..", false},
        {"relative/path", false},
        {"/tmp/a b", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(validTmuxServer(r.name), r.valid);
    }
}

TEST(TmuxServer, ServerArgs) {
    EXPECT_EQ(tmuxServerArgs(""), Args{});
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(tmuxServerArgs("work"), (Args{"-L", "work"}));
    EXPECT_EQ(tmuxServerArgs("/tmp/tmux-1000/default"), (Args{"-S", "/tmp/tmux-1000/default"}));
}

TEST(TmuxServer, ptyTmuxServerArgs) {
    struct Row {
        std::string name;
        // An empty list is a valid name that needs no flags, as for "default"; nullopt means the
        // name was refused.
        std::optional<Args> want;
    } rows[] = {
        {"work", Args{"-L", "work"}},
        {"default", Args{}},
        {"/tmp/tmux-1000/default", Args{"-S", "/tmp/tmux-1000/default"}},
        {"", std::nullopt},
        {"..", std::nullopt},
        {"a;b", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ptyTmuxServerArgs("devbox", r.name), r.want);
    }
}

}  // namespace
}  // namespace zembu::bridge
