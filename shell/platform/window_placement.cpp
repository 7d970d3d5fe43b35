#include "shell/platform/window_placement.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zembu::shell::platform {

namespace {

struct Box {
    std::int64_t x, y, width, height;
};

std::int64_t overlap(const Box& a, const WorkArea& b) {
    std::int64_t w = std::min(a.x + a.width, std::int64_t{b.x} + b.width) - std::max(a.x, std::int64_t{b.x});
    std::int64_t h = std::min(a.y + a.height, std::int64_t{b.y} + b.height) - std::max(a.y, std::int64_t{b.y});
    return w > 0 && h > 0 ? w * h : 0;
}

// Between the minimum and the area's size; an area smaller than the
// minimum wins over it.
int fit(int wanted, int minimum, int available) { return std::min(std::max(wanted, minimum), available); }

WindowState sizedFor(WindowState s, const WorkArea& area) {
    s.width = fit(s.width, minWindowWidth, area.width);
    s.height = fit(s.height, minWindowHeight, area.height);
    return s;
}

WindowState centredOn(WindowState s, const WorkArea& area) {
    s = sizedFor(s, area);
    s.x = area.x + (area.width - s.width) / 2;
    s.y = area.y + (area.height - s.height) / 2;
    return s;
}

}  // namespace

WindowState placeOnMonitors(const WindowState& saved, std::span<const WorkArea> workAreas, std::size_t primary) {
    std::vector<WorkArea> areas;
    std::size_t primaryIndex = 0;
    for (std::size_t i = 0; i < workAreas.size(); ++i) {
        if (workAreas[i].width <= 0 || workAreas[i].height <= 0) continue;
        if (i == primary) primaryIndex = areas.size();
        areas.push_back(workAreas[i]);
    }
    if (areas.empty()) return saved;
    const WorkArea& primaryArea = areas[primaryIndex];
    // Without a position the window manager places it, on the primary.
    if (!saved.x || !saved.y) {
        WindowState s = sizedFor(saved, primaryArea);
        s.x.reset();
        s.y.reset();
        return s;
    }

    // The window lands where the most of it shows once fitted to that
    // monitor, so a huge saved size does not pick the largest monitor.
    const WorkArea* home = &primaryArea;
    std::int64_t most = 0;
    for (const WorkArea& area : areas) {
        WindowState fitted = sizedFor(saved, area);
        if (std::int64_t o = overlap({*saved.x, *saved.y, fitted.width, fitted.height}, area); o > most) {
            most = o;
            home = &area;
        }
    }
    WindowState placed = sizedFor(saved, *home);
    const Box box{*placed.x, *placed.y, placed.width, placed.height};
    std::int64_t visible = 0;
    for (const WorkArea& area : areas) visible += overlap(box, area);
    if (2 * visible < box.width * box.height) return centredOn(saved, primaryArea);
    // The page draws the title bar: its top edge must stay reachable.
    if (*placed.y < home->y) placed.y = home->y;
    return placed;
}

}  // namespace zembu::shell::platform
