/*
 * Saves and loads window geometry through real files in a temporary folder. The tests check that
 * windows sharing one file keep their own entries, that damaged content reads as nothing saved,
 * and that saving over a file with an unusable number still leaves JSON that loads.
 */
#include <gtest/gtest.h>

#include "shell/platform/window_state.hpp"
#include "test_support.hpp"

namespace zembu::shell::platform {
namespace {

TEST(WindowStateFile, RoundTripsAndIgnoresGarbage) {
    testing::TempDir tmp;
    // The data folder doesn't exist yet: the first load finds nothing and the first save has to
    // create it.
    auto file = tmp.path() / "data" / ".window-state.json";
    EXPECT_FALSE(loadWindowState(file, "main"));

    WindowState s;
    s.width = 1000;
    s.height = 700;
    s.x = 15;
    s.y = 30;
    s.maximized = true;
    saveWindowState(file, "main", s);
    // A save that wrote only its own entry would lose "main", which is read next.
    saveWindowState(file, "other", WindowState{});
    auto got = loadWindowState(file, "main");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, 1000);
    EXPECT_EQ(got->height, 700);
    EXPECT_EQ(got->x, 15);
    EXPECT_EQ(got->y, 30);
    EXPECT_TRUE(got->maximized);
    EXPECT_FALSE(got->fullscreen);

    const char* bad[] = {"", "{", "[]", "{\"main\":3}", "{\"main\":{\"width\":-5,\"height\":10}}",
                         "{\"main\":{\"width\":\"wide\",\"height\":10}}"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::ofstream(file, std::ios::trunc) << text;
        EXPECT_FALSE(loadWindowState(file, "main"));
    }
}

TEST(WindowStateFile, SavingKeepsTheFileReadable) {
    testing::TempDir tmp;
    auto file = tmp.path() / ".window-state.json";
    // Another window's entry holds a number too large for a double.
    std::ofstream(file, std::ios::trunc) << R"({"settings":{"width":600,"height":400,"x":1e999}})";
    WindowState s;
    s.width = 900;
    saveWindowState(file, "main", s);
    auto main = loadWindowState(file, "main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->width, 900);
    auto other = loadWindowState(file, "settings");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->width, 600);
    EXPECT_EQ(other->height, 400);
    // 1e999 became null when the file was rewritten, so x alone is lost and the size survives.
    EXPECT_FALSE(other->x);
}

}  // namespace
}  // namespace zembu::shell::platform
