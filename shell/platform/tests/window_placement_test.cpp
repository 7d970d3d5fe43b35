/*
 * Checks placeOnMonitors with saved windows and monitor layouts given as plain numbers, so no
 * display is needed. Each table row names a situation and the geometry expected from it. States
 * are compared as text, so a mismatch prints both rectangles. A second test makes sure the
 * maximized and full-screen flags survive a change of size and position.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/platform/window_placement.hpp"

namespace zembu::shell::platform {
namespace {

WindowState at(int x, int y, int width, int height) {
    WindowState s;
    s.x = x;
    s.y = y;
    s.width = width;
    s.height = height;
    return s;
}

WindowState unplaced(int width, int height) {
    WindowState s;
    s.width = width;
    s.height = height;
    return s;
}

// An unset coordinate prints as "-", so a state without a position can't pass for one at the
// origin: "1280x800@-,-" against "1280x800@0,0".
std::string describe(const WindowState& s) {
    auto coord = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("-"); };
    return std::to_string(s.width) + "x" + std::to_string(s.height) + "@" + coord(s.x) + "," + coord(s.y);
}

TEST(WindowPlacement, FitsTheSavedGeometryToTheMonitorsThereAreNow) {
    // A laptop panel (primary, with a 32 px top bar) and an external monitor to its right.
    const WorkArea laptop{0, 32, 1920, 1048};
    const WorkArea external{1920, 0, 2560, 1440};
    // The areas touch at x = 1920. A window 1000 px wide at x = 1500 shows 420 px on the laptop
    // and 580 px on the external monitor; the parts are added up, so it counts as fully visible
    // and stays.
    const std::vector<WorkArea> both{laptop, external};
    // Less than half visible means centring. At y = 900 a window 800 px high shows 180 px above
    // the edge at 1080 and is moved; at x = 1000 a window 1280 px wide shows 920 px and stays.
    const std::vector<WorkArea> laptopOnly{laptop};
    const std::vector<WorkArea> small{{0, 0, 500, 300}};
    struct Row {
        const char* name;
        WindowState saved;
        std::vector<WorkArea> areas;
        // Counts the areas as given, empty ones included: with an empty area first, 1 means the
        // laptop.
        std::size_t primary;
        WindowState want;
    };
    const Row rows[] = {
        {"fits and is on screen: unchanged", at(100, 100, 1280, 800), both, 0, at(100, 100, 1280, 800)},
        {"on the external monitor: unchanged", at(2100, 50, 1600, 1000), both, 0, at(2100, 50, 1600, 1000)},
        {"straddling both, mostly visible: unchanged", at(1500, 100, 1000, 700), both, 0, at(1500, 100, 1000, 700)},
        {"external monitor unplugged: centred on the primary", at(2100, 50, 1600, 1000), laptopOnly, 0,
         at(160, 56, 1600, 1000)},
        {"too big for the monitor it lands on", at(2000, 10, 3000, 2000), both, 0, at(2000, 10, 2560, 1440)},
        {"huge size at the origin lands on the primary", at(0, 32, 100000, 100000), both, 0, at(0, 32, 1920, 1048)},
        {"huge size far away: centred on the primary", at(100000, 100000, 100000, 100000), both, 0,
         at(0, 32, 1920, 1048)},
        {"far above and left", at(-5000, -3000, 1280, 800), both, 0, at(320, 156, 1280, 800)},
        {"mostly off the bottom edge", at(100, 900, 1280, 800), laptopOnly, 0, at(320, 156, 1280, 800)},
        {"a little off the right edge stays", at(1000, 100, 1280, 800), laptopOnly, 0, at(1000, 100, 1280, 800)},
        {"top edge under the top bar moves down", at(100, 0, 1280, 800), laptopOnly, 0, at(100, 32, 1280, 800)},
        {"below the minimum grows to it", at(100, 100, 200, 100), both, 0, at(100, 100, 600, 400)},
        {"monitor smaller than the minimum", at(0, 0, 1280, 800), small, 0, at(0, 0, 500, 300)},
        {"primary is the second monitor", at(-4000, 0, 1280, 800), both, 1, at(2560, 320, 1280, 800)},
        {"without a position: sized for the primary", unplaced(100000, 100000), both, 1, unplaced(2560, 1440)},
        {"without a position, already fitting", unplaced(1280, 800), laptopOnly, 0, unplaced(1280, 800)},
        {"empty work areas are skipped", at(2100, 50, 1600, 1000), {{0, 0, 0, 0}, laptop}, 1,
         at(160, 56, 1600, 1000)},
        {"no monitor known: as saved", at(50000, 50000, 100000, 100000), {}, 0, at(50000, 50000, 100000, 100000)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A huge window at (0, 32) is measured once fitted to each monitor: 1920x1048 shows in
        // full on the laptop, but 2560x1440 shows only 640x1408 on the external one, so the laptop
        // wins.
        WindowState got = placeOnMonitors(r.saved, r.areas, r.primary);
        EXPECT_EQ(describe(got), describe(r.want));
    }
}

TEST(WindowPlacement, KeepsMaximizedAndFullScreen) {
    const std::vector<WorkArea> areas{{0, 0, 1400, 900}};
    // Too large and off the monitor, so both size and position are rewritten; at 1400x900 the
    // window fills the area and centring leaves no margin.
    WindowState saved = at(9000, 9000, 100000, 100000);
    saved.maximized = true;
    saved.fullscreen = true;
    WindowState got = placeOnMonitors(saved, areas, 0);
    EXPECT_EQ(describe(got), "1400x900@0,0");
    EXPECT_TRUE(got.maximized);
    EXPECT_TRUE(got.fullscreen);
}

}  // namespace
}  // namespace zembu::shell::platform
