// The local multiplexer lookups over real files in a temporary folder, with
// the environment set in this process and put back after each test.
#include "hostaccess/mux_lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "bridge/tests/scoped_env.hpp"

namespace zembu::bridge {
namespace {

namespace fs = std::filesystem;
using zembu::testing::ScopedEnv;

// Checks which herdr and tmux paths, and which herdr config path, the lookups pick from
// environment variables and files on disk. Every test starts with an empty home and a PATH holding
// one empty folder, so a herdr installed on the machine can't change a result. Tests then add
// files or variables step by step and compare whole path strings. The lookups take no folder
// argument, so the environment is their only way to the temporary folder, and a test must set it
// before it asks.
class MuxLookup : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "zembu-lookup-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so tmpl holds the real path only
        // after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // The temp folder may itself lie behind a link. Without the canonical form, the
        // link-resolving test would get back a different spelling of the same file and fail.
        dir = fs::canonical(tmpl).string();
        env.unset("ZEMBU_HERDR_PATH").unset("HERDR_INSTALL_DIR").unset("HERDR_HOME").unset("HERDR_CONFIG_PATH");
        env.unset("XDG_CONFIG_HOME").set("HOME", dir + "/home").set("PATH", dir + "/empty-bin");
        fs::create_directories(dir + "/home");
        fs::create_directories(dir + "/empty-bin");
    }
    void TearDown() override { fs::remove_all(dir); }

    // A file at `path` (folders made) with the given mode.
    std::string file(const std::string& path, mode_t mode = 0755) {
        fs::create_directories(fs::path(path).parent_path());
        // The unnamed stream is closed at the end of this statement, so the content is on disk
        // before the mode is set. The mode needs its own call because a stream never creates a
        // file with execute bits.
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::string dir;
    ScopedEnv env;
};

TEST_F(MuxLookup, HerdrCandidatesInOrder) {
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, std::string>> vars;
        std::vector<std::string> want;
    };
    const std::string home = dir + "/home";
    // The order is install folder, standalone package, then ~/.local/bin. HERDR_HOME takes the
    // place of ~/.herdr instead of adding a candidate, and an empty HOME drops the paths built
    // from it.
    Row rows[] = {
        {"home only", {}, {home + "/.herdr/packages/standalone/current/herdr", home + "/.local/bin/herdr"}},
        {"install dir and herdr home, trimmed",
         {{"HERDR_INSTALL_DIR", " /opt/h\t"}, {"HERDR_HOME", "\n/srv/herdr "}},
         {"/opt/h/herdr", "/srv/herdr/packages/standalone/current/herdr", home + "/.local/bin/herdr"}},
        {"blank values count as unset",
         {{"HERDR_INSTALL_DIR", "  "}, {"HERDR_HOME", " "}},
         {home + "/.herdr/packages/standalone/current/herdr", home + "/.local/bin/herdr"}},
        {"no home", {{"HOME", ""}, {"HERDR_INSTALL_DIR", "/i"}}, {"/i/herdr"}},
        {"no home, herdr home", {{"HOME", ""}, {"HERDR_HOME", "/hh"}}, {"/hh/packages/standalone/current/herdr"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Lives for one row, so its values are undone before the next. The last row depends on
        // this: it expects no /i/herdr although the row before set HERDR_INSTALL_DIR to /i.
        ScopedEnv local;
        for (const auto& [name, value] : r.vars) local.set(name, value);
        EXPECT_EQ(herdrBinCandidates(), r.want);
    }
}

TEST_F(MuxLookup, ResolveHerdrTakesTheFirstUsableCandidate) {
    EXPECT_EQ(resolveHerdr(), "");

    // On PATH only.
    std::string onPath = file(dir + "/bin/herdr");
    // The empty folder comes first, so the search has to go on to the second PATH entry.
    env.set("PATH", dir + "/empty-bin:" + dir + "/bin");
    EXPECT_EQ(resolveHerdr(), onPath);

    // ~/.local/bin beats PATH; a file that is not executable, a directory
    // and a dangling link are passed over.
    std::string local = file(dir + "/home/.local/bin/herdr");
    EXPECT_EQ(resolveHerdr(), local);
    std::string standalone = dir + "/home/.herdr/packages/standalone/current/herdr";
    // This path ranks above ~/.local/bin, so getting the local file back shows that the candidate
    // was looked at and skipped.
    file(standalone, 0644);
    EXPECT_EQ(resolveHerdr(), local);
    // The same name is used for a file, a folder and a link in turn, and each must go before the
    // next can be created.
    fs::remove(standalone);
    fs::create_directories(standalone);
    EXPECT_EQ(resolveHerdr(), local);
    fs::remove(standalone);
    fs::create_symlink(dir + "/nowhere", standalone);
    EXPECT_EQ(resolveHerdr(), local);

    // A link to an executable file is accepted as the link.
    fs::remove(standalone);
    std::string real = file(dir + "/versions/1.2/herdr");
    fs::create_symlink(real, standalone);
    EXPECT_EQ(resolveHerdr(), standalone);

    // HERDR_HOME moves that candidate; HERDR_INSTALL_DIR comes first.
    std::string herdrHome = file(dir + "/hh/packages/standalone/current/herdr");
    env.set("HERDR_HOME", dir + "/hh");
    // The link under ~/.herdr still works here, but it is no longer a candidate once HERDR_HOME is
    // set.
    EXPECT_EQ(resolveHerdr(), herdrHome);
    std::string installed = file(dir + "/install/herdr");
    env.set("HERDR_INSTALL_DIR", " " + dir + "/install ");
    EXPECT_EQ(resolveHerdr(), installed);

    // ZEMBU_HERDR_PATH, trimmed, wins when it names a file that is not a
    // directory; otherwise it is ignored.
    std::string chosen = file(dir + "/chosen/herdr", 0644);
    env.set("ZEMBU_HERDR_PATH", "\t" + chosen + "\n");
    EXPECT_EQ(resolveHerdr(), chosen);
    env.set("ZEMBU_HERDR_PATH", dir + "/chosen");
    EXPECT_EQ(resolveHerdr(), installed);
    env.set("ZEMBU_HERDR_PATH", dir + "/chosen/missing");
    EXPECT_EQ(resolveHerdr(), installed);
    env.set("ZEMBU_HERDR_PATH", "   ");
    EXPECT_EQ(resolveHerdr(), installed);
}

TEST_F(MuxLookup, FirstExecutable) {
    std::string plain = file(dir + "/a/plain", 0644);
    std::string exe = file(dir + "/a/exe");
    fs::create_directories(dir + "/a/folder");
    EXPECT_EQ(firstExecutable({}), "");
    // A folder normally has execute bits too, so the mode alone can't rule it out.
    EXPECT_EQ(firstExecutable({"", dir + "/a/missing", plain, dir + "/a/folder"}), "");
    EXPECT_EQ(firstExecutable({plain, exe, dir + "/a/folder"}), exe);
    EXPECT_TRUE(executableFile(plain));
    EXPECT_FALSE(executableFile(dir + "/a/folder"));
    EXPECT_FALSE(executableFile(""));
}

TEST_F(MuxLookup, ResolveMuxBinaryPathFollowsEveryLink) {
    std::string real = file(dir + "/cellar/tmux/3.4/bin/tmux");
    fs::create_directories(dir + "/links");
    fs::create_symlink("cellar/tmux/3.4", dir + "/opt-tmux");  // relative to its folder
    // Two links are in the way, one of them in the middle of the path: links/tmux leads to
    // opt-tmux/bin/tmux, and opt-tmux leads to cellar/tmux/3.4.
    fs::create_symlink(dir + "/opt-tmux/bin/tmux", dir + "/links/tmux");
    EXPECT_EQ(resolveMuxBinaryPath(dir + "/links/tmux"), real);
    EXPECT_EQ(resolveMuxBinaryPath(real), real);
    // Nothing to resolve: the path as given.
    EXPECT_EQ(resolveMuxBinaryPath(dir + "/links/missing"), dir + "/links/missing");
    fs::create_symlink(dir + "/gone", dir + "/links/dangling");
    // The answer is the link's own path, not the missing target it names.
    EXPECT_EQ(resolveMuxBinaryPath(dir + "/links/dangling"), dir + "/links/dangling");
}

TEST_F(MuxLookup, HerdrConfigPath) {
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, std::string>> vars;
        std::string want;
    };
    // HERDR_CONFIG_PATH beats XDG_CONFIG_HOME, which beats HOME. Its leading space is kept, unlike
    // in HERDR_HOME, where blanks are trimmed.
    Row rows[] = {
        {"home", {}, dir + "/home/.config/herdr/config.toml"},
        {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/herdr/config.toml"},
        {"HERDR_CONFIG_PATH as written",
         {{"HERDR_CONFIG_PATH", " rel/herdr.toml"}, {"XDG_CONFIG_HOME", "/xdg"}},
         " rel/herdr.toml"},
        {"empty values count as unset", {{"HERDR_CONFIG_PATH", ""}, {"XDG_CONFIG_HOME", ""}},
         dir + "/home/.config/herdr/config.toml"},
        {"no base", {{"HOME", ""}}, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ScopedEnv local;
        for (const auto& [name, value] : r.vars) local.set(name, value);
        EXPECT_EQ(herdrConfigPath(), r.want);
    }
}

}  // namespace
}  // namespace zembu::bridge
