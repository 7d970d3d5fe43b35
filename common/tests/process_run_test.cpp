/*
 * Runs short shell scripts through runProcess and checks the output, the status, the kill when
 * time runs out and the words for the ending. The limit is a duration for the one call. A program
 * that could not start shows in startError, and one stopped at the limit shows in timedOut
 * together with a SIGKILL wait status.
 */
#include "common/process_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

using namespace zembu;
using namespace std::chrono_literals;

namespace {
SpawnOptions shell(std::string script) { return {.program = "/bin/sh", .args = {"-c", std::move(script)}}; }
}  // namespace

TEST(ProcessRun, CollectsOutputAndStatus) {
    // Standard error is not collected unless asked for, so `err` must be missing from the output.
    auto r = runProcess(shell("printf 'one\\ntwo'; printf err >&2; exit 3"), 5s);
    EXPECT_FALSE(r.startError);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.output, "one\ntwo");
    EXPECT_EQ(exitCodeOf(r.status), 3);
}

TEST(ProcessRun, MergedStandardError) {
    SpawnOptions o = shell("printf out; printf err >&2");
    o.err = StdioMode::merge;
    auto r = runProcess(o, 5s);
    EXPECT_EQ(r.output, "outerr");
    EXPECT_EQ(exitCodeOf(r.status), 0);
}

TEST(ProcessRun, OutputLargerThanAPipe) {
    // More than the 65536 bytes a Linux pipe holds by default: the child would block in its write
    // if the output were read only after its exit.
    auto r = runProcess(shell("head -c 300000 /dev/zero"), 10s);
    EXPECT_EQ(r.output.size(), 300000u);
    EXPECT_EQ(exitCodeOf(r.status), 0);
}

TEST(ProcessRun, MissingProgram) {
    auto r = runProcess({.program = "zembu-no-such-program-here"}, 5s);
    EXPECT_EQ(r.startError, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(r.output.empty());
}

TEST(ProcessRun, KilledAtTheDeadline) {
    // exec puts sleep in the shell's place, so the kill hits the process that holds the pipe. A
    // forked sleep would survive the shell and keep the pipe open.
    auto r = runProcess(shell("printf early; exec sleep 30"), 300ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.output, "early");
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGKILL);
}

// A child that closes its output but goes on running is still bounded.
TEST(ProcessRun, ClosedOutputDoesNotEndTheDeadline) {
    auto r = runProcess(shell("exec >/dev/null; exec sleep 30"), 300ms);
    EXPECT_TRUE(r.timedOut);
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGKILL);
}

TEST(ProcessRun, HowItEndedInWords) {
    struct Row {
        const char* script;
        const char* ended;
    } rows[] = {
        {"exit 0", ""},
        {"exit 3", "exit status 3"},
        {"kill -TERM $$", "signal: terminated"},
        {"exec sleep 30", "signal: killed"},  // killed at the deadline
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.script);
        // The limit has to leave the quick rows time to finish; the sleep row uses it up in full.
        EXPECT_EQ(runEndText(runProcess(shell(r.script), 500ms)), r.ended);
    }
}
