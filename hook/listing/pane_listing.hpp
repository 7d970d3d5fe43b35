#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zembu::hook {

struct PaneInfo {
    std::string id;  // "%3"
    int index = 0;
    bool active = false;
    std::string title;
    int width = 0;
    int height = 0;
    int left = 0;  // cells from the window's left edge
    int top = 0;
    std::string currentCommand;
    std::int64_t activity = 0;  // Unix seconds; tmux keeps activity per window
};

struct WindowInfo {
    int index = 0;
    std::string name;
    bool active = false;
    std::int64_t activity = 0;
    int width = 0;
    int height = 0;
    std::string layout;  // tmux's layout string, which places the panes as splits
    std::vector<PaneInfo> panes;
};

struct SessionInfo {
    std::string name;
    int attached = 0;  // clients attached
    std::int64_t activity = 0;
    std::vector<WindowInfo> windows;
};

struct PaneListing {
    std::vector<SessionInfo> sessions;
    int skippedLines = 0;  // lines that did not have the expected shape
};

// The -F format for `tmux -u list-panes -a`. Fields are split by 0x1f: tmux
// escapes control characters in names and strips them from titles, so the
// separator cannot occur inside a value (-u keeps tmux from replacing it).
std::string_view paneListFormat();

// Groups the lines printed for paneListFormat() by session and window, in
// the order tmux printed them.
PaneListing parsePaneListing(std::string_view output);

boost::json::value toJson(const PaneListing& listing);

}  // namespace zembu::hook
