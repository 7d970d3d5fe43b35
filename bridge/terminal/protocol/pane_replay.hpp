#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/protocol/tmux_control.hpp"

// Rebuilding one tmux pane in a fresh client terminal: the state and capture
// commands, their replies, and the one block of output that redraws the
// scroll-back, the screen, the alternate screen and the modes. Pure.
namespace zembu::bridge {

// A pane's terminal state as tmux reports it; positions are 0-based.
struct TmuxPaneState {
    std::string pane;     // %N
    std::string window;   // @N
    std::string session;  // $N
    int width = 0;
    int height = 0;
    bool alternate = false;
    int altSavedX = 0;  // cursor saved on entering the alternate screen
    int altSavedY = 0;
    int cursorX = 0;
    int cursorY = 0;
    bool cursorVisible = false;
    std::string cursorShape;  // "block", "underline", "bar", or another word from tmux
    bool cursorBlinking = false;
    int scrollUpper = 0;  // scroll region, inclusive
    int scrollLower = 0;
    bool keypadCursor = false;
    bool keypad = false;
    bool insert = false;
    bool wrap = false;
    bool origin = false;
    bool mouseStandard = false;  // 1000
    bool mouseButton = false;    // 1002
    bool mouseAll = false;       // 1003
    bool mouseSgr = false;       // 1006
    bool mouseUtf8 = false;      // 1005
    bool bracketPaste = false;

    bool operator==(const TmuxPaneState&) const = default;
};

// The 26 fields of TmuxPaneState, in order, joined by '|'.
extern const std::string_view tmuxPaneStateFormat;

// History lines captured above the visible screen on selection.
constexpr int tmuxReplayHistory = 2000;

std::string tmuxPaneStateCommand(std::string_view paneId);
// The history and the visible screen, with colours and attributes.
std::string tmuxCaptureCommand(std::string_view paneId);
// The main screen that an alternate screen hides (no lines when none).
std::string tmuxSavedScreenCaptureCommand(std::string_view paneId);

// One line of tmuxPaneStateFormat output; nullopt unless it has the 26
// fields, starts with a pane id and has a size. A number that does not
// parse (tmux 3.3 writes 4294967295 for "none") reads as 0, a flag is true
// only when written 1.
std::optional<TmuxPaneState> parseTmuxPaneState(std::string_view line);

struct TmuxCaptures {
    std::vector<std::string> primary;    // scroll-back, then the main screen
    std::vector<std::string> alternate;  // the visible alternate screen, or none

    bool operator==(const TmuxCaptures&) const = default;
};

// Puts the main screen back under the history when a full-screen program
// shows its alternate screen.
TmuxCaptures tmuxSplitCaptures(const std::vector<std::string>& mainLines, const std::vector<std::string>& savedLines,
                               const TmuxPaneState& state);

// DECSCUSR's parameter for tmux's cursor shape, nullopt for an unknown shape.
std::optional<int> tmuxCursorStyle(std::string_view shape, bool blinking);

// The replay: starts with a full reset (ESC c), so the client's terminal
// ends up as tmux holds the pane whatever it showed before.
std::string tmuxPaneSnapshot(const std::vector<std::string>& primary, const std::vector<std::string>& alternate,
                             const TmuxPaneState& state);

// Shown when the client asked for a pane tmux does not know.
std::string tmuxNoPaneNotice(std::string_view requestedPane);
// Shown when the selected pane leaves its window or the window closes.
extern const std::string_view tmuxPaneClosedNotice;

}  // namespace zembu::bridge
