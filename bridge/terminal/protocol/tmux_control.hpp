#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// tmux's control-mode protocol ("tmux -C") as values: bytes to lines, lines
// to events, and the command lines a client writes. Pure: no I/O, no logs.
namespace zembu::bridge {

enum class TmuxEventKind { reply, output, layout, windowClose, session, exit };

// One parser event; members a kind does not use stay empty.
struct TmuxControlEvent {
    TmuxEventKind kind = TmuxEventKind::reply;
    std::string pane;                // output: pane id as tmux writes it (%3)
    std::string data;                // output: the pane's bytes, unescaped
    std::vector<std::string> lines;  // reply: lines between %begin and %end/%error
    bool failed = false;             // reply: closed by %error
    std::string window;              // layout, windowClose: window id (@2)
    std::string layout;              // layout: the visible layout
    std::string session;             // session: session id ($1)
    std::string reason;              // exit: trimmed, may be empty

    bool operator==(const TmuxControlEvent&) const = default;
};

// Cuts tmux's output into lines whatever pieces the bytes arrive in. Only a
// line feed ends a line; a carriage return before it stays in the line.
class TmuxLineSplitter {
public:
    void append(std::string_view bytes);
    // The next complete line without its line feed.
    std::optional<std::string> nextLine();
    // At the end of the output: the unfinished last line, if any bytes are left.
    std::optional<std::string> takeRest();

private:
    std::string buf_;
    std::size_t start_ = 0;  // first byte not handed out yet
    std::size_t scan_ = 0;   // bytes before this hold no line feed
};

// One per tmux process: turns lines into events and pairs reply blocks with
// the commands this client wrote (flags bit 0 set), in order.
class TmuxControlParser {
public:
    std::optional<TmuxControlEvent> feed(std::string_view line);
    bool inBlock() const { return inBlock_; }
    // What the last failed block this client did not ask for said, lines
    // joined by "; ": tmux reports a failure of the command it was started
    // with (attaching to a session that does not exist) that way.
    const std::string& lastForeignError() const { return foreignError_; }

private:
    bool inBlock_ = false;
    std::string blockId_;  // "<time> <command number>"
    bool blockOurs_ = false;
    std::vector<std::string> blockLines_;
    std::string foreignError_;
};

// Splitter and parser together, for the reader of tmux's standard output.
class TmuxControlReader {
public:
    // The events of every line the bytes complete, in order.
    std::vector<TmuxControlEvent> feed(std::string_view bytes);
    // At the end of the output: the event of an unfinished last line.
    std::optional<TmuxControlEvent> finish();
    const std::string& lastForeignError() const;

private:
    TmuxLineSplitter lines_;
    TmuxControlParser parser_;
};

bool isOctal(char c);

// The inverse of tmux's %output escaping: a backslash and three octal digits
// is one byte; anything else is copied. Never longer than its input.
std::string unescapeTmuxOutput(std::string_view text);

struct TmuxCellSize {
    int width = 0;
    int height = 0;
    bool operator==(const TmuxCellSize&) const = default;
};

// One layout cell: "WxH,X,Y" then ",N" (pane N) or "{...}" / "[...]"
// (children side by side / stacked).
class TmuxLayoutParser {
public:
    struct Cell {
        int width = 0;
        int height = 0;
        bool found = false;
        bool ok = false;
    };

    explicit TmuxLayoutParser(std::string_view text) : layoutText_(text) {}
    std::optional<int> num();
    bool eat(char c);
    Cell cell(int target);
    std::size_t pos() const { return layoutPos_; }

private:
    Cell cellAt(int target, int depth);
    std::string_view layoutText_;
    std::size_t layoutPos_ = 0;
};

// The size of pane `paneNumber` in a window layout ("b25f,80x24,0,0,2"), or
// nullopt when the pane is not in it.
std::optional<TmuxCellSize> tmuxLayoutPaneSize(std::string_view layout, int paneNumber);

// The number in a pane id ("%12" gives 12).
std::optional<int> tmuxPaneNumber(std::string_view paneId);

// What a client may name a pane with: 1 to 256 characters, no single quote,
// control character or DEL.
bool validTmuxPaneName(std::string_view pane);

// One tmux command argument in single quotes, so that ; $ # and spaces in it
// are plain text. A single quote inside becomes '\''. Must not hold a line
// feed: tmux reads one command line per line.
std::string tmuxQuote(std::string_view arg);

// Several commands on one line: tmux answers each with a block of its own.
std::string joinTmuxCommands(const std::vector<std::string>& commands);

// The reply to tmuxFindPaneCommand: the pane's id (%N) and its session's id.
struct TmuxPaneLookup {
    std::string pane;
    std::string session;
    bool operator==(const TmuxPaneLookup&) const = default;
};

std::string tmuxFindPaneCommand(std::string_view pane);
// nullopt when tmux knows no such pane (a failed or empty reply, or no %N).
std::optional<TmuxPaneLookup> parseTmuxPaneLookup(const TmuxControlEvent& reply);

std::string tmuxSwitchClientCommand(std::string_view session);

// Sizes the control client, and the window too when `window` is not empty;
// that line holds two commands, so two replies come back.
std::string tmuxRefreshClientCommand(int cols, int rows, std::string_view window);
constexpr std::size_t tmuxSendKeysChunk = 512;
// "send-keys -H" lines, at most tmuxSendKeysChunk input bytes each, so no
// command line grows without bound; one reply per line.
std::vector<std::string> tmuxSendKeysCommands(std::string_view pane, std::string_view bytes);

}  // namespace zembu::bridge
