/*
 * Tests which page addresses the native commands accept and how a refused command answers. The
 * page check depends on the shell state's embedded URL and on an environment variable, so the
 * first test changes both as it goes and clears the variable at its start and end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "shell/app/commands.hpp"
#include "shell/app/desktop_url.hpp"

namespace zembu::shell {
namespace {

TEST(TrustedPage, EmbeddedServerOriginOrOverride) {
    ShellState state;
    ::unsetenv("ZEMBU_DESKTOP_URL");
    EXPECT_FALSE(isTrustedPage("http://127.0.0.1:4000/", state)) << "nothing is trusted before the server runs";
    **state.embedded_url.lock() = "http://127.0.0.1:4000/";

    struct Row {
        const char* page;
        bool trusted;
    };
    // The origin has to match in scheme, host and port: localhost is refused although it usually
    // names the same machine, and port 4001 is refused beside 4000.
    const Row rows[] = {
        {"http://127.0.0.1:4000/session/main?view=chat", true},
        {"http://localhost:4000/", false},
        {"http://127.0.0.1:4001/", false},
        {"https://example.test/", false},
        {"zembu://localhost/index.html", false},
        {"", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.page);
        EXPECT_EQ(isTrustedPage(r.page, state), r.trusted);
    }

    ::setenv("ZEMBU_DESKTOP_URL", "http://127.0.0.1:5173/", 1);
    // The override is read at the time of the call, since setting it after the earlier checks
    // takes effect here.
    EXPECT_TRUE(isTrustedPage("http://127.0.0.1:5173/anything", state));
    EXPECT_TRUE(isTrustedPage("http://127.0.0.1:4000/", state)) << "the server stays trusted beside an override";
    ::unsetenv("ZEMBU_DESKTOP_URL");
}

TEST(Dispatch, RefusesUnknownCommandsAndUntrustedPages) {
    CommandContext ctx{nullptr, std::make_shared<ShellState>(), "https://example.test/"};
    CommandResult unknown, refused;
    // The page is not an accepted one here either, yet an unknown name is reported as unknown. The
    // callback writes to a local, so the answer has to come before the next line reads it.
    dispatchCommand("no_such_command", boost::json::object{}, ctx, [&](CommandResult r) { unknown = std::move(r); });
    // Index 1 is the error text. ASSERT ends the test here on a mismatch, before std::get would
    // throw.
    ASSERT_EQ(unknown.index(), 1u);
    EXPECT_EQ(std::get<std::string>(unknown), "Unknown command no_such_command");

    dispatchCommand("retry_boot", boost::json::object{}, ctx, [&](CommandResult r) { refused = std::move(r); });
    ASSERT_EQ(refused.index(), 1u);
    EXPECT_EQ(std::get<std::string>(refused), "Untrusted boot request");
}

TEST(PackedAssetOrigin, OnlyTheShellsOwnScheme) {
    EXPECT_TRUE(isPackedAssetOrigin("zembu://localhost/index.html"));
    EXPECT_TRUE(isPackedAssetOrigin("zembu://localhost/"));
    // The scheme alone is not enough; the host must be localhost too.
    EXPECT_FALSE(isPackedAssetOrigin("zembu://evil/index.html"));
    EXPECT_FALSE(isPackedAssetOrigin("http://localhost/index.html"));
    EXPECT_FALSE(isPackedAssetOrigin("data:text/html,x"));
}

}  // namespace
}  // namespace zembu::shell
