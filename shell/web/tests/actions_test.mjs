// The one table of actions: what it gives the palette, the desktop's menus
// and the keyboard, without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  acceleratorText, actionById, actionForKey, actions, menuDescription, paletteActions, parseAccelerator,
} from "../src/actions.js";

// The page's handlers, recording what an action asked for.
function fakeApp({ activeHost = null, terminal = false, tabs = false, tmux = false } = {}) {
  const calls = [];
  const app = {
    calls,
    state: {
      activeHost,
      terminal: terminal ? { reconnectNow: () => calls.push(["reconnect"]), openSearch: () => calls.push(["openSearch"]) } : null,
    },
    navigate: (path) => calls.push(["navigate", path]),
    focusAddHost: () => calls.push(["focusAddHost"]),
    showSettings: () => calls.push(["showSettings"]),
    openPalette: () => calls.push(["openPalette"]),
    cycleTheme: () => calls.push(["cycleTheme"]),
    changeFont: (delta) => calls.push(["changeFont", delta]),
    newTab: () => calls.push(["newTab"]),
    closeFocused: () => calls.push(["closeFocused"]),
    hasTabs: () => tabs,
    split: (dir) => calls.push(["split", dir]),
    cycleTab: (delta) => calls.push(["cycleTab", delta]),
    selectTab: (n) => calls.push(["selectTab", n]),
    toggleSidebar: () => calls.push(["toggleSidebar"]),
    canShowTmuxWindows: () => tmux,
    showTmuxWindows: () => calls.push(["showTmuxWindows"]),
  };
  return app;
}

function runAction(id, options) {
  const app = fakeApp(options);
  actionById(id).run(app);
  return app.calls;
}

function keyEvent(code, { ctrl = true, meta = false, shift = false, alt = false } = {}) {
  return { code, ctrlKey: ctrl, metaKey: meta, shiftKey: shift, altKey: alt };
}

test("the menus the page describes to the shell", () => {
  const item = (id, label, accelerator = null) => ({ id, label, accelerator });
  assert.deepEqual(menuDescription(), {
    labels: {
      about: "About Zembu", services: "Services", hide: "Hide Zembu", hideOthers: "Hide Others", showAll: "Show All",
      quit: "Quit Zembu", edit: "Edit", undo: "Undo", redo: "Redo", cut: "Cut", copy: "Copy", paste: "Paste",
      selectAll: "Select All", window: "Window", minimize: "Minimize", zoom: "Zoom", fullScreen: "Full Screen",
    },
    settings: item("settings", "Settings…", "CmdOrCtrl+,"),
    sections: [
      { id: "session", title: "Session", items: [
        item("addHost", "Add SSH Host…"), item("sessions", "Sessions"), item("forwards", "Port Forwards"), null,
        item("reconnect", "Reconnect Terminal"),
      ] },
      { id: "tabs", title: "Tabs", items: [
        item("newTab", "New Tab", "CmdOrCtrl+Shift+T"), item("closeTab", "Close Tab or Split", "CmdOrCtrl+Shift+W"), null,
        item("splitRight", "Split Right", "CmdOrCtrl+Shift+D"), item("splitDown", "Split Down", "CmdOrCtrl+Shift+E"), null,
        item("nextTab", "Next Tab", "CmdOrCtrl+Tab"), item("previousTab", "Previous Tab", "CmdOrCtrl+Shift+Tab"), null,
        item("tmuxWindows", "tmux Windows as Tabs"),
      ] },
      { id: "view", title: "View", items: [
        item("commandPalette", "Commands…", "CmdOrCtrl+Shift+P"), item("find", "Find…", "CmdOrCtrl+Shift+F"), item("toggleTheme", "Switch Theme"),
        item("toggleSidebar", "Toggle Sidebar", "CmdOrCtrl+Shift+B"), null,
        item("fontLarger", "Larger Text", "CmdOrCtrl+Shift+="), item("fontSmaller", "Smaller Text", "CmdOrCtrl+Shift+-"),
      ] },
    ],
  });
  // Key order is what the shell receives.
  assert.deepEqual(Object.keys(menuDescription()), ["labels", "settings", "sections"]);
});

test("every action with a menu label is in the menus once, as the table words it", () => {
  const menu = menuDescription();
  const items = [menu.settings, ...menu.sections.flatMap((s) => s.items)].filter((i) => i !== null);
  assert.deepEqual(items.map((i) => i.id).sort(), actions.filter((a) => a.label).map((a) => a.id).sort());
  // The rest are keys only.
  for (const a of actions.filter((x) => !x.label)) assert.ok(a.accelerator && !a.palette, a.id);
  for (const i of items) {
    const a = actionById(i.id);
    assert.equal(i.label, a.label, i.id);
    assert.equal(i.accelerator, a.accelerator ?? null, i.id);
  }
  assert.equal(new Set(actions.map((a) => a.id)).size, actions.length);
  assert.equal(actionById("nothing"), null);
});

test("the palette's fixed entries", () => {
  const labels = (app) => paletteActions(app).map((c) => c.label);
  const fixed = [
    "Add an SSH host", "Sessions of the current host", "Port forwards", "Settings: theme, terminal font, imported fonts",
    "Switch theme", "Larger terminal font", "Smaller terminal font",
  ];
  const where = (list, before) => list.slice(0, list.indexOf(before));
  assert.deepEqual(labels(fakeApp()), [...fixed, "New tab", "Hide or show the sidebar"]);
  // Reconnecting and splitting are offered while a terminal is open, closing while tabs are.
  assert.deepEqual(labels(fakeApp({ terminal: true, tabs: true, tmux: true })), [
    ...fixed, "Reconnect the terminal", "Find in the terminal", "New tab", "Close the tab, or the focused split", "Split right", "Split down",
    "Show the tmux session's windows as tabs and its panes as splits", "Hide or show the sidebar",
  ]);
  assert.deepEqual(where(labels(fakeApp({ terminal: true })), "New tab"), [...fixed, "Reconnect the terminal", "Find in the terminal"]);
});

test("a palette entry does what its menu item does", () => {
  for (const options of [{}, { activeHost: "me@devbox:2222", terminal: true, tabs: true, tmux: true }]) {
    const app = fakeApp(options);
    for (const entry of paletteActions(app)) {
      const a = actions.find((x) => x.palette === entry.label);
      app.calls.length = 0;
      entry.run();
      assert.deepEqual(app.calls, runAction(a.id, options), entry.label);
    }
  }
});

test("what each action runs", () => {
  assert.deepEqual(runAction("addHost"), [["navigate", "/"], ["focusAddHost"]]);
  assert.deepEqual(runAction("sessions"), [["navigate", "/"]]);
  assert.deepEqual(runAction("sessions", { activeHost: "me@devbox:2222" }), [["navigate", "/?host=me%40devbox%3A2222"]]);
  assert.deepEqual(runAction("forwards"), [["navigate", "/forwards"]]);
  assert.deepEqual(runAction("settings"), [["showSettings"]]);
  assert.deepEqual(runAction("commandPalette"), [["openPalette"]]);
  assert.deepEqual(runAction("toggleTheme"), [["cycleTheme"]]);
  assert.deepEqual(runAction("fontLarger"), [["changeFont", 1]]);
  assert.deepEqual(runAction("fontSmaller"), [["changeFont", -1]]);
  assert.deepEqual(runAction("reconnect", { terminal: true }), [["reconnect"]]);
  assert.deepEqual(runAction("reconnect"), []);
  assert.deepEqual(runAction("newTab"), [["newTab"]]);
  assert.deepEqual(runAction("closeTab"), [["closeFocused"]]);
  assert.deepEqual(runAction("splitRight"), [["split", "row"]]);
  assert.deepEqual(runAction("splitDown"), [["split", "column"]]);
  assert.deepEqual(runAction("nextTab"), [["cycleTab", 1]]);
  assert.deepEqual(runAction("previousTab"), [["cycleTab", -1]]);
  for (const n of [1, 5, 9]) assert.deepEqual(runAction(`selectTab${n}`), [["selectTab", n]]);
  assert.deepEqual(runAction("toggleSidebar"), [["toggleSidebar"]]);
  assert.deepEqual(runAction("tmuxWindows"), [["showTmuxWindows"]]);
});

test("every accelerator is a key that runs its own action", () => {
  const chords = new Set();
  for (const a of actions.filter((x) => x.accelerator)) {
    const chord = parseAccelerator(a.accelerator);
    assert.ok(chord, a.accelerator);
    const key = `${chord.shift}:${chord.code}`;
    assert.ok(!chords.has(key), `${a.accelerator} is taken twice`);
    chords.add(key);
    for (const mod of [{ ctrl: true }, { ctrl: false, meta: true }]) {
      assert.equal(actionForKey(keyEvent(chord.code, { ...mod, shift: chord.shift })), a, a.accelerator);
    }
  }
  assert.deepEqual(actions.filter((a) => a.accelerator).map((a) => a.id).sort(), [
    "closeTab", "commandPalette", "find", "fontLarger", "fontSmaller", "newTab", "nextTab", "previousTab",
    ...[1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) => `selectTab${n}`), "settings", "splitDown", "splitRight", "toggleSidebar",
  ]);
});

test("key events and the actions they run", () => {
  const id = (event) => actionForKey(event)?.id ?? null;
  assert.equal(id(keyEvent("KeyP", { shift: true })), "commandPalette");
  assert.equal(id(keyEvent("KeyP", { shift: true, alt: true })), "commandPalette");
  assert.equal(id(keyEvent("KeyP", { ctrl: false, meta: true, shift: true })), "commandPalette");
  assert.equal(id(keyEvent("KeyP")), null);
  assert.equal(id(keyEvent("KeyP", { ctrl: false, shift: true })), null);
  assert.equal(id(keyEvent("Comma")), "settings");
  assert.equal(id(keyEvent("Comma", { ctrl: false, meta: true })), "settings");
  assert.equal(id(keyEvent("Comma", { shift: true })), null);
  assert.equal(id(keyEvent("Comma", { alt: true })), null);
  assert.equal(id(keyEvent("Comma", { ctrl: false })), null);
  assert.equal(id(keyEvent("Equal", { shift: true })), "fontLarger");
  assert.equal(id(keyEvent("Equal", { shift: true, alt: true })), "fontLarger");
  assert.equal(id(keyEvent("Equal")), null);
  assert.equal(id(keyEvent("Minus", { shift: true })), "fontSmaller");
  assert.equal(id(keyEvent("Minus")), null);
  assert.equal(id(keyEvent("KeyC", { shift: true })), null);
  assert.equal(id(keyEvent("KeyT", { shift: true })), "newTab");
  assert.equal(id(keyEvent("Tab")), "nextTab");
  assert.equal(id(keyEvent("Tab", { shift: true })), "previousTab");
  assert.equal(id(keyEvent("Tab", { ctrl: false })), null);
  assert.equal(id(keyEvent("Digit3")), "selectTab3");
  assert.equal(id(keyEvent("Digit3", { shift: true })), null);
  // Ctrl+B is tmux's prefix: it reaches the terminal.
  assert.equal(id(keyEvent("KeyB")), null);
  assert.equal(id(keyEvent("KeyB", { shift: true })), "toggleSidebar");
  // What the terminal must not also see: the palette's chord and the tab and split keys.
  assert.deepEqual(actions.filter((a) => a.swallowKey).map((a) => a.id), [
    "find", "newTab", "closeTab", "splitRight", "splitDown", "nextTab", "previousTab",
    ...[1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) => `selectTab${n}`), "toggleSidebar", "commandPalette",
  ]);
});

test("accelerators as the shell writes them and as the page shows them", () => {
  assert.deepEqual(parseAccelerator("CmdOrCtrl+Shift+P"), { shift: true, code: "KeyP" });
  assert.deepEqual(parseAccelerator("CmdOrCtrl+,"), { shift: false, code: "Comma" });
  assert.deepEqual(parseAccelerator("CmdOrCtrl+Shift+="), { shift: true, code: "Equal" });
  assert.deepEqual(parseAccelerator("CmdOrCtrl+Shift+-"), { shift: true, code: "Minus" });
  assert.deepEqual(parseAccelerator("CmdOrCtrl+Shift+Tab"), { shift: true, code: "Tab" });
  assert.deepEqual(parseAccelerator("CmdOrCtrl+7"), { shift: false, code: "Digit7" });
  for (const bad of ["P", "Shift+P", "CmdOrCtrl+Alt+P", "CmdOrCtrl+", "CmdOrCtrl+F5", "CmdOrCtrl+p"]) {
    assert.equal(parseAccelerator(bad), null, bad);
  }
  assert.equal(acceleratorText("CmdOrCtrl+Shift+P"), "Ctrl+Shift+P");
  assert.equal(acceleratorText("CmdOrCtrl+,"), "Ctrl+,");
});
