// A login through the test sshd must not run this machine's user's startup
// files: a slow or stuck one (a shell init waiting on a lock someone left)
// stalls every remote command of every test that runs after it.
#include "tools/testing/sshd_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zembu::testing {
namespace {

struct Login {
    std::string out;
    int code = -1;
};

Login ssh(const SshdFixture& sshd, std::vector<std::string> args) {
    SpawnOptions o{.program = sshd.binDir() + "/ssh", .args = std::move(args)};
    o.env = sshd.environment();
    o.in = StdioMode::null;
    o.out = StdioMode::pipe;
    o.err = StdioMode::inherit;
    std::error_code ec;
    auto p = spawnProcess(o, ec);
    if (!p) throw std::runtime_error("cannot start ssh: " + ec.message());
    Login l;
    char buf[4096];
    for (ssize_t n; (n = ::read(p->stdoutFd.get(), buf, sizeof buf)) > 0;) l.out.append(buf, static_cast<size_t>(n));
    l.code = exitCodeOf(p->wait());
    return l;
}

std::string thisSideDataHome() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return data;
    return std::string(std::getenv("HOME")) + "/.local/share";
}

// Both ways tests log in: a plain command, and one on a terminal (ssh -t).
TEST(SshdFixture, LoginsGetAHomeOfTheFixturesOwnAndStillFindTheDaemonToken) {
    SshdFixture sshd;
    ASSERT_TRUE(std::filesystem::is_directory(sshd.loginHome()));
    const std::string probe = R"(printf '%s|%s|' "$HOME" "$XDG_DATA_HOME")";
    struct Row {
        const char* name;
        std::vector<std::string> args;
    } rows[] = {
        {"command", {"devbox", probe}},
        {"terminal", {"-tt", "devbox", probe}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Login l = ssh(sshd, r.args);
        EXPECT_EQ(l.code, 0) << l.out;
        EXPECT_EQ(l.out.substr(0, l.out.rfind('|') + 1), sshd.loginHome() + "|" + thisSideDataHome() + "|");
    }
}

}  // namespace
}  // namespace zembu::testing
