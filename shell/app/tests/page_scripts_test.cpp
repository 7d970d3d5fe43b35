/*
 * Checks the text of the scripts handed to the page. The desktop object is compared with literal
 * strings, while the longer scripts are compared with their source files, read from a folder the
 * build names. This catches a wrong order, a lost line break or a stale compiled-in copy.
 */
#include "shell/app/page_scripts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zembu::shell {
namespace {

// Opened as binary so that the bytes compare exactly. A missing file fails the expectation but
// still returns an empty text, and the test goes on.
std::string sourceFile(const std::string& name) {
    std::ifstream in(std::string(ZEMBU_PAGE_SCRIPTS_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whole scripts are too long to print; say where they part.
::testing::AssertionResult sameText(std::string_view got, std::string_view want) {
    if (got == want) return ::testing::AssertionSuccess();
    // When one text is a prefix of the other, this stops at the shorter length: "abc" against
    // "abcd" differs from byte 3. Taking substr at exactly the end is allowed and gives an empty
    // excerpt.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << "texts of " << got.size() << " and " << want.size()
                                         << " bytes differ from byte " << at << ": got \"" << got.substr(at, 60)
                                         << "\", want \"" << want.substr(at, 60) << "\"";
}

TEST(DesktopObjectStatement, NamesTheBuildPlatformInOrder) {
    EXPECT_EQ(desktopObjectStatement("0.4.23"),
              R"(window.__ZEMBU_DESKTOP__ = { version: "0.4.23", glass: false, os: "linux", arch: "x86_64" };)");
}

TEST(DesktopObjectStatement, VersionIsAQuotedJsonString) {
    struct Row {
        std::string_view version;
        std::string_view quoted;
    };
    // The version lands inside script code, so quotes, backslashes and control characters must
    // come out escaped. The NUL row passes its length of 5, because a plain literal would end at
    // the NUL. Markup and UTF-8 bytes pass through unchanged.
    const Row rows[] = {
        {"", R"("")"},
        {"1.2.3-beta+build.7", R"("1.2.3-beta+build.7")"},
        {R"(1"; alert(1); ")", R"("1\"; alert(1); \"")"},
        {R"(a\b)", R"("a\\b")"},
        {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
        {std::string_view("nul\0x", 5), R"("nul\u0000x")"},
        {"</script><script>", R"("</script><script>")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.version));
        EXPECT_EQ(desktopObjectStatement(row.version),
                  "window.__ZEMBU_DESKTOP__ = { version: " + std::string(row.quoted) +
                      ", glass: false, os: \"linux\", arch: \"x86_64\" };");
    }
}

TEST(MainFrameScript, ObjectThenSeedThenChromeThenTitleBar) {
    const std::string seed = "try { /* seed */ } catch (_) {}";
    EXPECT_TRUE(sameText(mainFrameScript("9.9.9", seed), desktopObjectStatement("9.9.9") + "\n" + seed + "\n" +
                                                             sourceFile("chrome.js") + "\n" + sourceFile("titlebar.js")));
}

TEST(MainFrameScript, EmptySeedKeepsTheLineBreaks) {
    // The two breaks are the one after the object and the one after the empty seed.
    EXPECT_TRUE(sameText(mainFrameScript("1", ""), desktopObjectStatement("1") + "\n\n" + sourceFile("chrome.js") +
                                                       "\n" + sourceFile("titlebar.js")));
}

TEST(MainFrameScript, OmitsThePreviewFrameScript) {
    const std::string script = mainFrameScript("1", "");
    // One name is particular to the preview script and the other to the main frame's scripts, so
    // the pair shows which was included.
    EXPECT_EQ(script.find("__zembuPreviewComments"), std::string::npos);
    EXPECT_NE(script.find("__zembuSetTitlebarMenus"), std::string::npos);
}

TEST(PreviewFrameScript, IsTheCompiledInFile) {
    EXPECT_TRUE(sameText(previewFrameScript(), sourceFile("preview_frame.js")));
    EXPECT_NE(previewFrameScript().find("__zembuPreviewComments"), std::string_view::npos);
}

}  // namespace
}  // namespace zembu::shell
