/*
 * Pins the command lines and checks used to run a multiplexer in a terminal: which session names
 * are accepted, how the attach command is put together, how a scroll request becomes tmux
 * arguments, and what environment the child gets. Server arguments such as -L work come first in
 * the tmux commands expected here, before the subcommand. Argument lists are compared element by
 * element, so their order is part of the contract.
 */
#include "terminal/protocol/mux_command.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace zembu::bridge {
namespace {

using Args = std::vector<std::string>;

TEST(MuxCommand, ValidMuxSession) {
    struct Row {
        std::string session;
        bool valid;
    } rows[] = {
        {"", true},         {"main", true},     {"work-2.x_y", true}, {"a b", false}, {"a\tb", false},
        {"a\nb", false},    {"x;y", false},     {"a|b", false},       {"a&b", false}, {"$HOME", false},
        {"`id`", false},    {"caf\xc3\xa9", true},
        {std::string("a\0b", 3), false}, {std::string("\0", 1), false}, {"a\x1b[2Jb", false}, {"a\rb", false},
        {"a\x7f", false},  {"a\x01", false},  {"a\x1f", false},    {"a~b%c=d", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.session);
        EXPECT_EQ(validMuxSession(r.session), r.valid);
        EXPECT_EQ(muxSessionError(r.session).empty(), r.valid);
    }
    // The explicit length 3 keeps the NUL inside the string; built from a plain literal it would
    // end after the a. Control characters have a message of their own, other refused characters
    // get the short one.
    EXPECT_EQ(muxSessionError(std::string("a\0b", 3)), "invalid muxSession: control characters are not allowed");
    EXPECT_EQ(muxSessionError("a\tb"), "invalid muxSession: control characters are not allowed");
    EXPECT_EQ(muxSessionError("a;b"), "invalid muxSession");
}

TEST(MuxCommand, MuxAttachCommand) {
    const Args rgb = {"-T", "RGB"};
    struct Row {
        std::string mux;
        Args serverArgs;
        std::string session;
        // No value means no command is expected: names are matched exactly, so TMUX is refused
        // like zellij.
        std::optional<std::string> program;
        Args args, rgbOptions;
    } rows[] = {
        {"tmux", {}, "main", "tmux", {"-u", "attach", "-t", "main"}, rgb},
        {"tmux", {}, "", "tmux", {"-u", "attach"}, rgb},
        {"tmux", {"-L", "work"}, "main", "tmux", {"-L", "work", "-u", "attach", "-t", "main"}, rgb},
        {"tmux", {"-S", "/tmp/s"}, "", "tmux", {"-S", "/tmp/s", "-u", "attach"}, rgb},
        {"herdr", {}, "", "herdr", {}, {}},
        {"herdr", {}, "work", "herdr", {"--session", "work"}, {}},
        {"", {}, "", std::nullopt, {}, {}},
        {"zellij", {}, "main", std::nullopt, {}, {}},
        {"TMUX", {}, "", std::nullopt, {}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mux + " " + r.session);
        auto c = muxAttachCommand(r.mux, r.serverArgs, r.session);
        ASSERT_EQ(c.has_value(), r.program.has_value());
        if (!c) continue;
        EXPECT_EQ(c->program, *r.program);
        EXPECT_EQ(c->args, r.args);
        EXPECT_EQ(c->rgbOptions, r.rgbOptions);
    }
}

TEST(MuxCommand, ScrollArgs) {
    struct Row {
        Args serverArgs;
        std::string session;
        // The sign is the direction: -5 enters copy mode and sends scroll-up with 5, 3 sends only
        // scroll-down, and 0 gives no arguments, not even the server's. INT64_MIN has no positive
        // counterpart in 64 bits, so it has to be clamped to -1000 before its sign is dropped.
        std::int64_t lines;
        Args want;
    } rows[] = {
        {{}, "main", -5,
         {"copy-mode", "-e", "-t", "=main:", ";", "send-keys", "-X", "-N", "5", "-t", "=main:", "scroll-up"}},
        {{"-L", "work"}, "main", 3, {"-L", "work", "send-keys", "-X", "-N", "3", "-t", "=main:", "scroll-down"}},
        {{"-S", "/tmp/s"}, "a'b", -1,
         {"-S", "/tmp/s", "copy-mode", "-e", "-t", "=a'b:", ";", "send-keys", "-X", "-N", "1", "-t", "=a'b:",
          "scroll-up"}},
        // At most 1000 lines a time, either way.
        {{}, "main", -5000,
         {"copy-mode", "-e", "-t", "=main:", ";", "send-keys", "-X", "-N", "1000", "-t", "=main:", "scroll-up"}},
        {{}, "main", INT64_MAX, {"send-keys", "-X", "-N", "1000", "-t", "=main:", "scroll-down"}},
        {{}, "main", INT64_MIN,
         {"copy-mode", "-e", "-t", "=main:", ";", "send-keys", "-X", "-N", "1000", "-t", "=main:", "scroll-up"}},
        {{}, "main", 1000, {"send-keys", "-X", "-N", "1000", "-t", "=main:", "scroll-down"}},
        {{"-L", "work"}, "main", 0, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.session + " " + std::to_string(r.lines));
        EXPECT_EQ(tmuxScrollArgs(r.serverArgs, r.session, r.lines), r.want);
    }
    EXPECT_EQ(tmuxLeaveCopyModeArgs({"-L", "work"}, "main"),
              (Args{"-L", "work", "send-keys", "-X", "-t", "=main:", "cancel"}));
    EXPECT_EQ(clampTmuxScroll(-1001), -1000);
    EXPECT_EQ(clampTmuxScroll(999), 999);
}

TEST(MuxCommand, ChildEnvTerminalTypeWins) {
    // Inherited TERM and COLORTERM are dropped and the fixed pair is appended, so each name occurs
    // once. LANG already sets a locale here; in the second call nothing does, and LC_CTYPE is
    // added last.
    Args env = ptyChildEnv({"TERM=dumb", "HOME=/h", "COLORTERM=no", "LANG=en_US.UTF-8"});
    EXPECT_EQ(env, (Args{"HOME=/h", "LANG=en_US.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor"}));
    EXPECT_EQ(ptyChildEnv({"HOME=/h"}),
              (Args{"HOME=/h", "TERM=xterm-256color", "COLORTERM=truecolor", "LC_CTYPE=C.UTF-8"}));
}

}  // namespace
}  // namespace zembu::bridge
