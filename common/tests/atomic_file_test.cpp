/*
 * Checks that an atomic write replaces a file as a whole, and that a failed write leaves the old
 * content and no temporary file. Results are errno values with 0 for success, and contents are
 * read back through readWholeFile. Every test gets its own fresh folder, so a plain listing of it
 * shows any leftover.
 */
#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/whole_file.hpp"

namespace zembu {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) { return readWholeFile(p.string()).bytes; }

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/atomic-file-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    // Nothing but `name` in the folder: no temporary file left behind.
    void expectOnly(const std::string& name) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{name});
    }
    fs::path dir;
};

TEST_F(AtomicFile, ReplacesWholeWithTheModeEitherWay) {
    for (Survives survives : {Survives::machineCrash, Survives::processCrash}) {
        const fs::path file = dir / "state.json";
        // Longer than the new content, so a write in place without truncation would leave a
        // visible tail.
        std::ofstream(file) << "an older and much longer content than the new one";
        ::chmod(file.c_str(), 0644);
        ASSERT_EQ(writeFileAtomically(file, "{\"a\":[1]}", 0600, survives), 0);
        EXPECT_EQ(readAll(file), "{\"a\":[1]}");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        expectOnly("state.json");
    }
}

TEST_F(AtomicFile, AFailureLeavesTheOldFileAndNoTemporary) {
    const fs::path file = dir / "kept";
    std::ofstream(file) << "old";
    // A folder where the file would go: the rename fails, the old one stays.
    const fs::path blocked = dir / "blocked";
    fs::create_directories(blocked / "inside");
    EXPECT_NE(writeFileAtomically(blocked, "new", 0600, Survives::processCrash), 0);
    EXPECT_TRUE(fs::is_directory(blocked));
    EXPECT_EQ(readAll(file), "old");
    EXPECT_EQ(writeFileAtomically((dir / "missing" / "x").string(), "new", 0600), ENOENT);
    fs::remove_all(blocked);
    // The listing counts folders too, so `blocked` has to be gone before this check.
    expectOnly("kept");
}

}  // namespace
}  // namespace zembu
