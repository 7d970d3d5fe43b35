/*
 * Drives the imported_fonts command and checks both its answer and the fonts.json it leaves
 * behind. The arguments choose the operation: without an id it lists, with an id and a value it
 * stores, and with an id alone it removes. Storing and removing answer with an empty list, so a
 * test has to list again or read the file to see the effect.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "command_fixture.hpp"
#include "shell/app/commands/fonts.hpp"

namespace zembu::shell {
namespace {

using testing::CommandTest;
using testing::readFile;
using testing::text;

// The prefix takes 9 bytes, so fontId(100) is the prefix and 91 times f. Sizes below 9 would wrap
// around in the unsigned subtraction.
std::string fontId(std::size_t bytes) { return "imported-" + std::string(bytes - 9, 'f'); }

class FontsTest : public CommandTest {
protected:
    // An empty optional leaves the member out of the arguments; an explicit null has to be sent as
    // raw JSON.
    CommandResult fonts(const std::optional<std::string>& id, const std::optional<std::string>& value) {
        boost::json::object args;
        if (id) args["id"] = *id;
        if (value) args["value"] = *value;
        return call("imported_fonts", args);
    }
    std::filesystem::path file() const { return state->dataDir / "fonts.json"; }
};

TEST_F(FontsTest, StoresListsAndRemovesFontRecords) {
    EXPECT_EQ(text(fonts(std::nullopt, std::nullopt)), "ok:[]") << "nothing stored yet";
    EXPECT_EQ(text(fonts("imported-mono", R"({"name":"Mono","data":"AAEC"})")), "ok:[]");
    EXPECT_EQ(text(fonts("imported-sans", "{\"name\":\"Sans \\\"</script>\"}")), "ok:[]");
    // The list holds the values without their ids. Each value comes back as a JSON string with its
    // text unchanged, which is why its own quotes appear escaped here.
    EXPECT_EQ(text(fonts(std::nullopt, std::nullopt)),
              R"(ok:["{\"name\":\"Mono\",\"data\":\"AAEC\"}","{\"name\":\"Sans \\\"</script>\"}"])");
    EXPECT_EQ(text(call("imported_fonts", R"({"id":null,"value":"ignored"})")), text(fonts(std::nullopt, std::nullopt)));

    EXPECT_EQ(text(fonts("imported-mono", std::nullopt)), "ok:[]");
    // Removing an id that was never stored succeeds as well.
    EXPECT_EQ(text(fonts("imported-absent", std::nullopt)), "ok:[]");
    EXPECT_EQ(text(fonts(std::nullopt, std::nullopt)), R"(ok:["{\"name\":\"Sans \\\"</script>\"}"])");
    EXPECT_EQ(boost::json::parse(readFile(file())).as_object().size(), 1u);
}

TEST_F(FontsTest, IdsAreCheckedByPrefixAndLength) {
    struct Row {
        std::string id;
        bool valid;
    };
    // The prefix alone is valid, 100 bytes is the longest valid id, and the prefix is
    // case-sensitive and must stand at the very start.
    const Row rows[] = {
        {"imported-", true},         {fontId(100), true},       {fontId(101), false}, {"Imported-mono", false},
        {"imported", false},         {"font-imported-x", false}, {"", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id.substr(0, 20));
        EXPECT_EQ(text(fonts(r.id, "{}")), r.valid ? "ok:[]" : "Invalid font ID");
        EXPECT_EQ(text(fonts(r.id, std::nullopt)), r.valid ? "ok:[]" : "Invalid font ID");
    }
}

TEST_F(FontsTest, LimitsAreTestedBeforeAnythingIsWritten) {
    // Ids 0 to 49 fill the store to its limit of 50 records.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(text(fonts("imported-" + std::to_string(i), "v")), "ok:[]");
    const std::string before = readFile(file());

    EXPECT_EQ(text(fonts("imported-50", "v")), "Font storage limit reached");
    EXPECT_EQ(readFile(file()), before);
    // Replacing a record needs no free place, so it works in a full store. Removing imported-8
    // then leaves 49 records, and imported-50 fits.
    EXPECT_EQ(text(fonts("imported-7", "replaced")), "ok:[]");
    EXPECT_EQ(text(fonts("imported-8", std::nullopt)), "ok:[]");
    EXPECT_EQ(text(fonts("imported-50", "v")), "ok:[]");

    const std::string largest(maxFontValueBytes, 'x');
    EXPECT_EQ(text(fonts("imported-7", largest + "x")), "Font storage limit reached") << "even for an existing id";
    EXPECT_EQ(boost::json::parse(readFile(file())).at("imported-7"), "replaced");
    EXPECT_EQ(text(fonts("imported-7", largest)), "ok:[]");
    EXPECT_EQ(boost::json::parse(readFile(file())).at("imported-7").as_string().size(), maxFontValueBytes);
}

TEST_F(FontsTest, AnUnreadableStoreAnswersWhy) {
    std::filesystem::create_directories(state->dataDir);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the command first reads it.
    std::ofstream(file()) << "[not an object]";
    const std::string answer = text(fonts(std::nullopt, std::nullopt));
    EXPECT_TRUE(answer.starts_with("Could not read fonts.json: ")) << answer;
    // Storing fails with the same answer and must not overwrite the file it could not read.
    EXPECT_EQ(text(fonts("imported-x", "v")), answer);
    EXPECT_EQ(readFile(file()), "[not an object]");
}

}  // namespace
}  // namespace zembu::shell
