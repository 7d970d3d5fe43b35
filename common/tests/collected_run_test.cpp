/*
 * Runs small shell scripts through runCollected and checks the gathered output, the kill at the
 * deadline and the words for how a run ended. The deadline is a point on the steady clock, which
 * shell() makes from a duration. It also merges standard error into the output, so one string
 * holds both streams.
 */
#include "common/collected_run.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace zembu;
using namespace std::chrono_literals;

namespace {

CollectedRun shell(const std::string& script, std::chrono::milliseconds deadline = 20s) {
    SpawnOptions o{.program = "/bin/sh", .args = {"-c", script}};
    o.err = StdioMode::merge;
    return runCollected(std::move(o), std::chrono::steady_clock::now() + deadline);
}

}  // namespace

TEST(CollectedRun, OutputAndHowItEnded) {
    struct Row {
        const char* script;
        const char* output;
        const char* ended;
    } rows[] = {
        {"printf out; printf ' err' >&2", "out err", ""},
        {"echo nope; exit 3", "nope\n", "exit status 3"},
        {"kill -TERM $$", "", "signal: terminated"},
        {"head -c 300000 /dev/zero | tr '\\0' x", nullptr, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.script);
        CollectedRun run = shell(r.script);
        EXPECT_FALSE(run.startError);
        EXPECT_FALSE(run.killed);
        // A null output marks the row of 300000 bytes, more than a Linux pipe holds by default
        // (65536), so that script ends only if its output is read while it runs.
        if (r.output) EXPECT_EQ(run.output, r.output);
        else EXPECT_EQ(run.output, std::string(300000, 'x'));
        EXPECT_EQ(runEndText(run), r.ended);
    }
}

// Still running at the deadline, whether or not it still holds its output.
TEST(CollectedRun, KilledAtTheDeadline) {
    for (const char* script : {"echo started; exec sleep 30", "echo started; exec >&- 2>&-; exec sleep 30"}) {
        SCOPED_TRACE(script);
        CollectedRun run = shell(script, 300ms);
        EXPECT_TRUE(run.killed);
        EXPECT_EQ(run.output, "started\n");
        EXPECT_TRUE(WIFSIGNALED(run.waitStatus));
        EXPECT_EQ(runEndText(run), "signal: killed");
    }
}

TEST(CollectedRun, AProgramThatCannotStart) {
    // Started without a shell, which would itself start and report exit status 127 instead.
    CollectedRun run = runCollected({.program = "/no/such/program"}, std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(run.startError, std::errc::no_such_file_or_directory);
    EXPECT_EQ(run.output, "");
}
