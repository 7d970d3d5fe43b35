// The herdr configuration edit against the stand-in herdr under
// tools/herdr_stand_in (its `config check` parses the file as TOML; its
// `server reload-config` answers by the marker files beside it).
#include "listing/herdr_sidebar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridge/tests/scoped_env.hpp"
#include "tools/testing/files.hpp"

namespace zembu::hook {
namespace {

namespace fs = std::filesystem;
using zembu::testing::ScopedEnv;

using zembu::testing::readFile;

// Parent directories are made first because an ofstream creates none. The stream is a temporary,
// so the file is flushed and closed before the helper returns and herdr gets to read it.
void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// lstat does not follow a link, so a link would report its own mode. The mask drops the file type
// bits, which lets the result be compared with a plain 0600.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class HerdrSidebarEdit : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "zembu-herdr-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = fs::canonical(tmpl).string();
        fs::create_directories(dir + "/bin");
        herdr = dir + "/bin/herdr";
        fs::copy_file(std::string(ZEMBU_SOURCE_DIR) + "/tools/herdr_stand_in/herdr", herdr);
        config = dir + "/config/herdr/config.toml";
        env.set("HERDR_CONFIG_PATH", config).set("HOME", dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Every call the stand-in received, in order.
    std::vector<boost::json::value> calls() const {
        // The log has one JSON array per line, the arguments without the program name, so whole
        // call lists can be compared.
        std::vector<boost::json::value> out;
        std::istringstream lines(readFile(dir + "/bin/herdr-calls"));
        for (std::string line; std::getline(lines, line);) out.push_back(boost::json::parse(line));
        return out;
    }
    static boost::json::value args(std::string_view json) { return boost::json::parse(json); }

    std::string dir, herdr, config;
    ScopedEnv env;
};

TEST_F(HerdrSidebarEdit, AMissingFileIsMadePrivately) {
    EXPECT_EQ(applyHerdrSidebar(herdr, "hidden", ""), "");
    EXPECT_EQ(readFile(config), "[ui]\nsidebar_collapsed_mode = \"hidden\"\n");
    EXPECT_EQ(modeOf(config), 0600u);
    EXPECT_EQ(modeOf(dir + "/config/herdr"), 0700u);
    EXPECT_EQ(modeOf(dir + "/config"), 0700u);
    // No server to reload counts as success.
    EXPECT_EQ(calls(), (std::vector{args(R"(["config","check"])"), args(R"(["server","reload-config"])")}));
}

TEST_F(HerdrSidebarEdit, AChangeKeepsTheUsersBytesAndReplacesTheFileWhole) {
    // CRLF endings, comments, an inline table and single quotes could be lost if the TOML were
    // parsed and written out again. Just the value token may change, from 'compact' to "hidden".
    const std::string before =
        "# mine\r\n[ui]\r\ntheme = { name = 'x' }  # inline\r\nsidebar_collapsed_mode = 'compact'\r\n";
    // The 0640 set next differs from the 0600 a new file gets, so the mode check below can tell a
    // kept mode from a default one.
    writeFile(config, before);
    ::chmod(config.c_str(), 0640);
    struct stat old {};
    ::stat(config.c_str(), &old);
    std::ofstream(dir + "/bin/server-running") << "";

    EXPECT_EQ(applyHerdrSidebar(herdr, "hidden", "work"), "");
    EXPECT_EQ(readFile(config),
              "# mine\r\n[ui]\r\ntheme = { name = 'x' }  # inline\r\nsidebar_collapsed_mode = \"hidden\"\r\n");
    struct stat now {};
    ::stat(config.c_str(), &now);
    // A rename puts another inode at the path, and a reader sees either the old file or the new
    // one, whole.
    EXPECT_NE(now.st_ino, old.st_ino) << "written in place rather than renamed over";
    EXPECT_EQ(modeOf(config), 0640u) << "an existing file keeps its mode";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir + "/config/herdr")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"config.toml"}) << "no temporary file left behind";
    EXPECT_EQ(calls(),
              (std::vector{args(R"(["config","check"])"), args(R"(["--session","work","server","reload-config"])")}));
}

TEST_F(HerdrSidebarEdit, ALinkedConfigurationIsWrittenWhereItPoints) {
    // A rename onto the configured path would replace the link by a regular file, so the edit has
    // to resolve the link first and write at its target.
    writeFile(dir + "/dotfiles/herdr.toml", "[ui]\nsidebar_collapsed_mode = \"hidden\"\n");
    fs::create_directories(dir + "/config/herdr");
    fs::create_symlink(dir + "/dotfiles/herdr.toml", config);
    EXPECT_EQ(applyHerdrSidebar(herdr, "compact", ""), "");
    EXPECT_TRUE(fs::is_symlink(config));
    EXPECT_EQ(readFile(dir + "/dotfiles/herdr.toml"), "[ui]\nsidebar_collapsed_mode = \"compact\"\n");
}

TEST_F(HerdrSidebarEdit, ACheckThatFailsLeavesTheFileUntouched) {
    // The table header lacks its bracket while the key line is well formed, so an edit that looked
    // for the key alone would go ahead. The single logged call shows that no reload follows a
    // failed check.
    const std::string broken = "[ui\nsidebar_collapsed_mode = \"compact\"\n";
    writeFile(config, broken);
    std::string error = applyHerdrSidebar(herdr, "hidden", "work");
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test;
    // the parser's own words between prefix and suffix are left open.
    EXPECT_EQ(error.rfind("herdr config check failed: herdr: invalid config " + config + ": ", 0), 0u) << error;
    EXPECT_TRUE(error.ends_with(" (exit status 1)")) << error;
    EXPECT_EQ(readFile(config), broken);
    EXPECT_EQ(calls(), std::vector{args(R"(["config","check"])")});
}

TEST_F(HerdrSidebarEdit, TheSameModeWritesNothingButStillReloads) {
    const std::string same = "[ui]\nsidebar_collapsed_mode = \"compact\" # set\n";
    writeFile(config, same);
    struct stat old {};
    ::stat(config.c_str(), &old);
    EXPECT_EQ(applyHerdrSidebar(herdr, "compact", "s1"), "");
    struct stat now {};
    ::stat(config.c_str(), &now);
    // An equal inode rules out a replaced file and an equal time a rewrite in place; nanoseconds
    // count because both times could fall within one second.
    EXPECT_EQ(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
    EXPECT_EQ(readFile(config), same);
    EXPECT_EQ(calls(),
              (std::vector{args(R"(["config","check"])"), args(R"(["--session","s1","server","reload-config"])")}));
}

TEST_F(HerdrSidebarEdit, AReloadThatFailsIsAnError) {
    std::ofstream(dir + "/bin/server-refuses") << "herdr: server busy, try again\n";
    EXPECT_EQ(applyHerdrSidebar(herdr, "hidden", ""),
              "herdr reload-config failed: herdr: server busy, try again (exit status 1)");
    // The check had passed, so the file was written before the reload.
    EXPECT_EQ(readFile(config), "[ui]\nsidebar_collapsed_mode = \"hidden\"\n");
}

TEST_F(HerdrSidebarEdit, RefusalsBeforeHerdrRuns) {
    EXPECT_EQ(applyHerdrSidebar(herdr, "Hidden", ""), R"(invalid sidebar mode "Hidden")");
    // Quote, backslash, newline and control byte come back escaped, so the message stays on one
    // line.
    EXPECT_EQ(applyHerdrSidebar(herdr, "a\"b\\\n\x01", ""), R"(invalid sidebar mode "a\"b\\\n\x01")");
    {
        ScopedEnv none;
        none.unset("HERDR_CONFIG_PATH").unset("XDG_CONFIG_HOME").set("HOME", "");
        EXPECT_EQ(applyHerdrSidebar(herdr, "hidden", ""), "herdr config path unresolved");
    }
    EXPECT_FALSE(fs::exists(dir + "/bin/herdr-calls"));
    // No output was captured from a program that never started, hence the two spaces after
    // "failed:".
    EXPECT_EQ(applyHerdrSidebar(dir + "/bin/missing", "hidden", ""),
              "herdr config check failed:  (fork/exec " + dir + "/bin/missing: no such file or directory)");
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(HerdrSidebarEdit, TheFileIsFoundWhereHerdrLooks) {
    env.unset("HERDR_CONFIG_PATH").set("XDG_CONFIG_HOME", dir + "/xdg");
    // The broken file makes the check fail, and its message names the path that was chosen. With
    // XDG_CONFIG_HOME gone as well, the choice falls to .config under HOME.
    writeFile(dir + "/xdg/herdr/config.toml", "[ui\n");
    EXPECT_NE(applyHerdrSidebar(herdr, "hidden", "").find("invalid config " + dir + "/xdg/herdr/config.toml"),
              std::string::npos);
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(applyHerdrSidebar(herdr, "hidden", ""), "");
    EXPECT_EQ(readFile(dir + "/.config/herdr/config.toml"), "[ui]\nsidebar_collapsed_mode = \"hidden\"\n");
}

// Edits from several threads never interleave: each check is followed by
// its own reload.
TEST_F(HerdrSidebarEdit, EditsAreSerialised) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and nothing is
    // reallocated under another.
    std::vector<std::string> errors(6);
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const char* mode = i % 2 ? "hidden" : "compact";
        threads.emplace_back([&, i, mode] { errors[i] = applyHerdrSidebar(herdr, mode, "s" + std::to_string(i)); });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    auto got = calls();
    ASSERT_EQ(got.size(), 2 * errors.size());
    // Six edits give twelve calls. The order of the threads is open, so pairs are checked by
    // position: 0 and 1, 2 and 3, and so on. Index 3 follows "--session", the name and "server".
    for (std::size_t i = 0; i < got.size(); i += 2) {
        EXPECT_EQ(got[i], args(R"(["config","check"])"));
        EXPECT_EQ(got[i + 1].as_array().at(3), "reload-config");
    }
}

}  // namespace
}  // namespace zembu::hook
