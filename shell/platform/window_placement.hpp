#pragma once
#include <cstddef>
#include <span>

#include "shell/platform/window_state.hpp"

namespace zembu::shell::platform {

// A monitor's work area (without panels and docks), in the same logical
// pixels as window positions and sizes.
struct WorkArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

inline constexpr int minWindowWidth = 600;
inline constexpr int minWindowHeight = 400;

// Where and how large to open a window saved as `saved`, given the monitors
// there are now (`primary` indexes `workAreas`). The size fits the work
// area of the monitor the window lands on (the one holding most of it, or
// the primary), and is at least the minimum where that area allows. A
// window that would be mostly outside every monitor is centred on the
// primary. Maximized and full-screen flags pass through. With no usable
// work area, `saved` is returned as it is.
WindowState placeOnMonitors(const WindowState& saved, std::span<const WorkArea> workAreas, std::size_t primary);

}  // namespace zembu::shell::platform
