/*
 * Checks readWholeFile on a regular file, a missing path, a folder and a FIFO. The bytes come back
 * together with an errno value, 0 for success, and openFailed tells a failed open from a failure
 * after it.
 */
#include "common/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "common/atomic_file.hpp"

namespace zembu {
namespace {

namespace fs = std::filesystem;

class WholeFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zembu-whole-file-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(WholeFile, ReadsEveryByteOrTheFirstOnes) {
    const std::string path = (dir / "f").string();
    // Larger than 64 KiB, with a NUL first and a line break last, so a single short read or
    // handling as text would show.
    std::string content(70000, 'x');
    content[0] = '\0';
    content.back() = '\n';
    ASSERT_EQ(writeFileAtomically(path, content, 0600), 0);
    FileBytes all = readWholeFile(path);
    EXPECT_EQ(all.error, 0);
    EXPECT_EQ(all.bytes, content);
    FileBytes first = readWholeFile(path, {.maxBytes = 5});
    EXPECT_EQ(first.error, 0);
    EXPECT_EQ(first.bytes, content.substr(0, 5));
}

TEST_F(WholeFile, SaysWhichStepFailed) {
    FileBytes missing = readWholeFile((dir / "missing").string());
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_TRUE(missing.openFailed);
    FileBytes folder = readWholeFile(dir.string());
    // Linux lets a folder be opened for reading and fails the read with EISDIR, so this is not an
    // open failure.
    EXPECT_EQ(folder.error, EISDIR);
    EXPECT_FALSE(folder.openFailed);
    EXPECT_TRUE(folder.bytes.empty());
}

TEST_F(WholeFile, AFifoWithoutWriterReadsAsEmptyWhenNonBlocking) {
    const std::string path = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // A blocking open would wait here for a writer. Without blocking it succeeds at once, and the
    // read reports end of file.
    FileBytes read = readWholeFile(path, {.nonBlocking = true});
    EXPECT_EQ(read.error, 0);
    EXPECT_TRUE(read.bytes.empty());
}

}  // namespace
}  // namespace zembu
