/*
 * Checks a secret token kept in a private file, and the proofs made from it. loadOrCreateHookToken
 * makes the file when there is none and explains a refusal in `error`, while readHookToken gives
 * just the token, or an empty string when the file is not acceptable. Tests that touch files work
 * in a TempHome of their own, removed at the end of the test. The last two tests need no file:
 * they cover the HMAC proof, the accepted nonces and the comparison of secrets.
 */
#include "common/hook_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>
#include <vector>

namespace zembu {
namespace {

namespace fs = std::filesystem;

struct TempHome {
    fs::path dir;
    TempHome() {
        char tmpl[] = "/tmp/zhooktoken.XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~TempHome() { fs::remove_all(dir); }
    // Nothing below `dir` exists at first, so the first load has to create the folders as well as
    // the file.
    std::string tokenPath() const { return (dir / "share" / hookTokenRelativePath).string(); }
};

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask keeps the setuid, setgid and sticky bits too, so an unexpected one fails the
    // comparison.
    return st.st_mode & 07777;
}

TEST(HookToken, MadeOnceInPrivateFolderAndKept) {
    TempHome home;
    auto first = loadOrCreateHookToken(home.tokenPath());
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(first.token.size(), 64u);
    EXPECT_EQ(modeOf(home.tokenPath()), 0600);
    EXPECT_EQ(modeOf(fs::path(home.tokenPath()).parent_path()), 0700);
    EXPECT_EQ(loadOrCreateHookToken(home.tokenPath()).token, first.token);
    EXPECT_EQ(readHookToken(home.tokenPath()), first.token);
}

TEST(HookToken, DaemonsStartingTogetherAgree) {
    TempHome home;
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    // `g` refers to the vector's own element, and the vector is not resized while the threads run,
    // so each thread writes its own string without a lock.
    for (auto& g : got) threads.emplace_back([&] { g = loadOrCreateHookToken(home.tokenPath()).token; });
    for (auto& t : threads) t.join();
    for (auto& g : got) EXPECT_EQ(g, got.front());
    // Eight empty strings would also agree, so the length shows that a token was really made.
    EXPECT_EQ(got.front().size(), 64u);
}

TEST(HookToken, ReadableByOthersIsReplacedAndNeverRead) {
    TempHome home;
    auto first = loadOrCreateHookToken(home.tokenPath()).token;
    ::chmod(home.tokenPath().c_str(), 0644);
    // Reading does not repair the file; the load below does, with a fresh token, since others
    // could have read the old one.
    EXPECT_EQ(readHookToken(home.tokenPath()), "");
    auto second = loadOrCreateHookToken(home.tokenPath());
    ASSERT_EQ(second.error, "");
    EXPECT_NE(second.token, first);
    EXPECT_EQ(modeOf(home.tokenPath()), 0600);
}

TEST(HookToken, UnusableFilesAreRefused) {
    TempHome home;
    fs::create_directories(fs::path(home.tokenPath()).parent_path());
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"not hex", [](const std::string& p) { std::ofstream(p) << std::string(64, 'z'); }},
        {"short", [](const std::string& p) { std::ofstream(p) << "abcd"; }},
        {"symlink", [](const std::string& p) { fs::create_symlink("/etc/hostname", p); }},
        {"folder", [](const std::string& p) { fs::create_directory(p); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.tokenPath());
        c.make(home.tokenPath());
        // symlink_status does not follow the link, so the chmod cannot reach the link's target.
        // Plain files get the right mode here, which leaves their content as the reason for the
        // refusal.
        if (fs::is_regular_file(fs::symlink_status(home.tokenPath()))) ::chmod(home.tokenPath().c_str(), 0600);
        auto r = loadOrCreateHookToken(home.tokenPath());
        EXPECT_EQ(r.token, "");
        EXPECT_NE(r.error.find("not this user's private token file"), std::string::npos) << r.error;
        EXPECT_EQ(readHookToken(home.tokenPath()), "");
    }
    // Giving a file to another user needs root. Content and mode are those of a good token file,
    // so the owner alone decides.
    if (::geteuid() == 0) {
        SCOPED_TRACE("another user's");
        fs::remove_all(home.tokenPath());
        std::ofstream(home.tokenPath()) << std::string(64, 'a');
        ::chmod(home.tokenPath().c_str(), 0600);
        ASSERT_EQ(::chown(home.tokenPath().c_str(), 65534, 65534), 0);
        EXPECT_EQ(loadOrCreateHookToken(home.tokenPath()).token, "");
        EXPECT_EQ(readHookToken(home.tokenPath()), "");
    }
}

TEST(HookToken, ProofIsHmacOfTheNonce) {
    // HMAC-SHA-256(key = 64 'a', "zembu-hook-proof:" + 32 '0'), computed with Python's hmac module.
    const std::string token(64, 'a'), nonce(32, '0');
    EXPECT_EQ(hookProof(token, nonce), "d8ac7f42c3b86687525b627c95207b77567959eccfafe8474527d3a8f184109e");
    EXPECT_NE(hookProof(std::string(64, 'b'), nonce), hookProof(token, nonce));
    EXPECT_NE(hookProof(token, std::string(32, '1')), hookProof(token, nonce));
}

TEST(HookToken, NoncesAndComparison) {
    // A nonce is 32 to 128 hex digits in either case; both ends are tried, and one step beyond
    // each.
    EXPECT_TRUE(validHookNonce(std::string(32, 'f')));
    EXPECT_TRUE(validHookNonce(std::string(128, 'A')));
    EXPECT_FALSE(validHookNonce(std::string(31, 'f')));
    EXPECT_FALSE(validHookNonce(std::string(129, 'f')));
    EXPECT_FALSE(validHookNonce(std::string(31, 'f') + "g"));
    // 33 characters, a length within the range, so the line break itself must cause the refusal.
    EXPECT_FALSE(validHookNonce(std::string(31, 'f') + "\r\n"));
    EXPECT_TRUE(sameSecret("abc", "abc"));
    EXPECT_FALSE(sameSecret("abc", "abd"));
    EXPECT_FALSE(sameSecret("abc", "abcd"));
    EXPECT_NE(randomHex32(), randomHex32());
}

}  // namespace
}  // namespace zembu
