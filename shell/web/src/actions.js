// Every command the user can give from the palette, the desktop's menus or
// the keyboard, in one table. `run` and `when` take the page's handlers
// (main.js's `app`). `label` is the menu's wording (none: keys only),
// `palette` the palette's (none: not listed there); `accelerator` is the
// menu's chord, and the key that runs it.
import { forwardsPath, hostPath } from "./route.js";

export const actions = [
  { id: "addHost", label: "Add SSH Host…", palette: "Add an SSH host",
    run: (app) => { app.navigate("/"); app.focusAddHost(); } },
  { id: "sessions", label: "Sessions", palette: "Sessions of the current host",
    run: (app) => app.navigate(hostPath(app.state.activeHost)) },
  { id: "forwards", label: "Port Forwards", palette: "Port forwards", run: (app) => app.navigate(forwardsPath) },
  { id: "settings", label: "Settings…", palette: "Settings: theme, terminal font, imported fonts", accelerator: "CmdOrCtrl+,",
    run: (app) => app.showSettings() },
  { id: "toggleTheme", label: "Switch Theme", palette: "Switch theme", run: (app) => app.cycleTheme() },
  { id: "fontLarger", label: "Larger Text", palette: "Larger terminal font", accelerator: "CmdOrCtrl+Shift+=",
    run: (app) => app.changeFont(1) },
  { id: "fontSmaller", label: "Smaller Text", palette: "Smaller terminal font", accelerator: "CmdOrCtrl+Shift+-",
    run: (app) => app.changeFont(-1) },
  { id: "reconnect", label: "Reconnect Terminal", palette: "Reconnect the terminal", when: (app) => !!app.state.terminal,
    run: (app) => app.state.terminal?.reconnectNow() },
  // Kept from the terminal, where Ctrl+Shift+F would reach the program as Ctrl+F.
  { id: "find", label: "Find…", palette: "Find in the terminal", accelerator: "CmdOrCtrl+Shift+F", swallowKey: true,
    when: (app) => !!app.state.terminal, run: (app) => app.state.terminal?.openSearch() },
  // Tabs and splits. Their chords are the page's, never the terminal's.
  { id: "newTab", label: "New Tab", palette: "New tab", accelerator: "CmdOrCtrl+Shift+T", swallowKey: true,
    run: (app) => app.newTab() },
  { id: "closeTab", label: "Close Tab or Split", palette: "Close the tab, or the focused split", accelerator: "CmdOrCtrl+Shift+W",
    swallowKey: true, when: (app) => app.hasTabs(), run: (app) => app.closeFocused() },
  { id: "splitRight", label: "Split Right", palette: "Split right", accelerator: "CmdOrCtrl+Shift+D", swallowKey: true,
    when: (app) => !!app.state.terminal, run: (app) => app.split("row") },
  { id: "splitDown", label: "Split Down", palette: "Split down", accelerator: "CmdOrCtrl+Shift+E", swallowKey: true,
    when: (app) => !!app.state.terminal, run: (app) => app.split("column") },
  { id: "nextTab", label: "Next Tab", accelerator: "CmdOrCtrl+Tab", swallowKey: true, run: (app) => app.cycleTab(1) },
  { id: "previousTab", label: "Previous Tab", accelerator: "CmdOrCtrl+Shift+Tab", swallowKey: true, run: (app) => app.cycleTab(-1) },
  { id: "tmuxWindows", label: "tmux Windows as Tabs", palette: "Show the tmux session's windows as tabs and its panes as splits",
    when: (app) => app.canShowTmuxWindows(), run: (app) => app.showTmuxWindows() },
  // Keys only: Ctrl+1 to Ctrl+8 pick that tab, Ctrl+9 the last.
  ...[1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) => ({
    id: `selectTab${n}`, accelerator: `CmdOrCtrl+${n}`, swallowKey: true, run: (app) => app.selectTab(n),
  })),
  // Ctrl+B stays tmux's prefix key.
  { id: "toggleSidebar", label: "Toggle Sidebar", palette: "Hide or show the sidebar", accelerator: "CmdOrCtrl+Shift+B",
    swallowKey: true, run: (app) => app.toggleSidebar() },
  // The terminal never sees this chord: the palette opens from anywhere.
  { id: "commandPalette", label: "Commands…", accelerator: "CmdOrCtrl+Shift+P", swallowKey: true,
    run: (app) => app.openPalette() },
];

export function actionById(id) {
  return actions.find((a) => a.id === id) ?? null;
}

// The palette's fixed entries, in the table's order.
export function paletteActions(app) {
  return actions
    .filter((a) => a.palette && (!a.when || a.when(app)))
    .map((a) => ({ label: a.palette, run: () => a.run(app) }));
}

// ---------- menus ----------

// The shell's own items: their words only.
const standardLabels = {
  about: "About Zembu", services: "Services", hide: "Hide Zembu", hideOthers: "Hide Others", showAll: "Show All",
  quit: "Quit Zembu", edit: "Edit", undo: "Undo", redo: "Redo", cut: "Cut", copy: "Copy", paste: "Paste",
  selectAll: "Select All", window: "Window", minimize: "Minimize", zoom: "Zoom", fullScreen: "Full Screen",
};

// Where each action sits in the menus; null is a separator.
const menuLayout = {
  settings: "settings",
  sections: [
    { id: "session", title: "Session", items: ["addHost", "sessions", "forwards", null, "reconnect"] },
    { id: "tabs", title: "Tabs", items: ["newTab", "closeTab", null, "splitRight", "splitDown", null, "nextTab", "previousTab", null, "tmuxWindows"] },
    { id: "view", title: "View", items: ["commandPalette", "find", "toggleTheme", "toggleSidebar", null, "fontLarger", "fontSmaller"] },
  ],
};

function menuItem(id) {
  const a = actionById(id);
  return { id, label: a.label, accelerator: a.accelerator ?? null };
}

// What the page sends the shell with "set_app_menu".
export function menuDescription() {
  return {
    labels: { ...standardLabels },
    settings: menuItem(menuLayout.settings),
    sections: menuLayout.sections.map((s) => ({
      id: s.id,
      title: s.title,
      items: s.items.map((id) => (id === null ? null : menuItem(id))),
    })),
  };
}

// ---------- keys ----------

const keyCodes = { ",": "Comma", "=": "Equal", "-": "Minus", Tab: "Tab" };

// "CmdOrCtrl+Shift+P" → {shift: true, code: "KeyP"}; every chord holds Ctrl (or Cmd).
export function parseAccelerator(accelerator) {
  const parts = accelerator.split("+");
  // "+" itself would be the last, empty part.
  const key = parts.pop();
  if (!key || parts[0] !== "CmdOrCtrl" || parts.slice(1).some((p) => p !== "Shift")) return null;
  const code = keyCodes[key] ?? (/^[A-Z]$/.test(key) ? "Key" + key : /^[0-9]$/.test(key) ? "Digit" + key : null);
  return code ? { shift: parts.includes("Shift"), code } : null;
}

// How an accelerator reads in the page's hints.
export function acceleratorText(accelerator) {
  return accelerator.replace("CmdOrCtrl", "Ctrl");
}

// Alt is refused only with an unshifted chord, as these keys have always been read.
function chordMatches(chord, event) {
  return event.code === chord.code && !!event.shiftKey === chord.shift && (chord.shift || !event.altKey);
}

// The action a keydown runs, if any.
export function actionForKey(event) {
  if (!(event.ctrlKey || event.metaKey)) return null;
  return actions.find((a) => {
    const chord = a.accelerator ? parseAccelerator(a.accelerator) : null;
    return chord !== null && chordMatches(chord, event);
  }) ?? null;
}
