#pragma once
#include <filesystem>
#include <optional>

namespace zembu::shell::platform {

// The remembered geometry of one window, kept in ".window-state.json".
struct WindowState {
    int width = 1280;
    int height = 800;
    std::optional<int> x;
    std::optional<int> y;
    bool maximized = false;
    bool fullscreen = false;
};

std::optional<WindowState> loadWindowState(const std::filesystem::path& file, const char* label);
void saveWindowState(const std::filesystem::path& file, const char* label, const WindowState& state);

}  // namespace zembu::shell::platform
