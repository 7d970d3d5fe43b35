// The terminal tabs: each tab a terminal, or terminals side by side (splits),
// or one tmux window whose panes the page draws (tmux_tabs.js). Tabs live on
// while other views show, and come back after a restart.
import * as api from "../api.js";
import { h, replace } from "../dom.js";
import * as fonts from "../fonts.js";
import { hostLabel, recentSessions, rememberSession, showMuxMissing } from "../hosts.js";
import { link, setHeader, switchView } from "../layout.js";
import { hostPath, navigate, sessionPath } from "../route.js";
import { clampFontSize, fontSize, getJson, keys, onDesktop, setJson, setSetting } from "../settings.js";
import { state, ui } from "../state.js";
import * as model from "../tab_model.js";
import { TerminalView } from "../terminal.js";
import { effectiveTheme } from "../theme.js";
import { sessionPicker } from "./session_picker.js";
import { TmuxWindowTab, tmuxTabTitle } from "./tmux_tabs.js";

// leaf id → its runtime: {leaf, tab, el, box, view, status, ...}
const leafRuntimes = new Map();
// tab id → the element holding its layout, or the tmux window runner.
const tabBodies = new Map();
let shown = false;

// ---------- the tab list ----------

function tabs() {
  return state.tabs;
}

function activeTab() {
  return tabs().find((t) => t.id === state.activeTabId) ?? null;
}

// `tab` after the tab `afterId` (the active one; null: first), or last.
function insertTab(tab, afterId = state.activeTabId) {
  const i = afterId === null ? -1 : tabs().findIndex((t) => t.id === afterId);
  const at = afterId === null ? 0 : i < 0 ? tabs().length : i + 1;
  state.tabs = tabs().slice(0, at).concat([tab], tabs().slice(at));
}

function save() {
  setJson(keys.tabs, model.storedTabs(tabs(), state.activeTabId));
}

export function initTabs() {
  const { tabs: restored, activeId } = model.restoreTabs(getJson(keys.tabs, null));
  state.tabs = restored;
  state.activeTabId = activeId;
  ui.tabStrip.addEventListener("dragover", (e) => e.preventDefault());
  renderStrip();
}

function tabTitle(tab) {
  if (tab.tmux) return tmuxTabTitle(tab, tabBodies.get(tab.id));
  // A split still waiting for its terminal leaves the tab named after the other.
  const focused = model.findLeaf(tab.layout, tab.focus);
  const leaf = focused?.target ? focused : model.leaves(tab.layout).find((l) => l.target) ?? focused ?? model.leaves(tab.layout)[0];
  const r = leafRuntimes.get(leaf.id);
  if (!leaf.target) return "New tab";
  const base = leaf.target.pane ? `${leaf.target.session} ${leaf.target.pane}` : leaf.target.session;
  const osc = r?.oscTitle;
  const count = model.leaves(tab.layout).length;
  return (osc || base) + (count > 1 ? ` +${count - 1}` : "");
}

function tabTooltip(tab) {
  const targets = tab.tmux ? [tab.tmux] : model.leaves(tab.layout).map((l) => l.target).filter(Boolean);
  return targets.map((t) => `${t.session}${t.pane ? " " + t.pane : ""} on ${hostLabel(t.host)}`).join("\n") || "New tab";
}

function renderStrip() {
  if (!ui.tabStrip) return;
  const items = tabs().map((tab, i) => {
    const active = shown && tab.id === state.activeTabId;
    const el = h("div", {
      class: "tab" + (active ? " active" : "") + (tab.bell ? " bell" : ""),
      role: "tab",
      "aria-selected": active ? "true" : "false",
      tabindex: "0",
      title: tabTooltip(tab),
      draggable: "true",
      dataset: { tab: tab.id, index: String(i) },
      onclick: (e) => {
        if (e.target.closest(".tab-close")) return;
        activateTab(tab.id);
      },
      onauxclick: (e) => {
        if (e.button === 1) closeTab(tab.id);
      },
      onkeydown: (e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          activateTab(tab.id);
        }
      },
      ondragstart: (e) => {
        e.dataTransfer.setData("text/x-zembu-tab", tab.id);
        e.dataTransfer.effectAllowed = "move";
      },
      ondrop: (e) => {
        e.preventDefault();
        const id = e.dataTransfer.getData("text/x-zembu-tab");
        if (id) moveTabTo(id, i);
      },
    },
    h("span", { class: "tab-title" }, (i < 9 ? `${i + 1} ` : "") + tabTitle(tab)),
    h("button", { type: "button", class: "tab-close icon", title: "Close tab", "aria-label": "Close tab " + tabTitle(tab), onclick: () => closeTab(tab.id) }, "×"));
    return el;
  });
  const add = h("button", { type: "button", class: "tab-new icon", id: "tab-new", title: "New tab (Ctrl+Shift+T)", "aria-label": "New tab", onclick: () => newTab() }, "+");
  replace(ui.tabStrip, ...items, add);
  ui.tabStrip.hidden = tabs().length === 0;
}

function moveTabTo(id, to) {
  const from = tabs().findIndex((t) => t.id === id);
  state.tabs = model.moveTab(tabs(), from, to);
  save();
  renderStrip();
}

// ---------- showing ----------

// The route's terminal: the tab showing it, else the empty leaf the user is
// picking for, else a new tab.
export function showTerminal(target) {
  if (Number.isInteger(target.window)) return showTmuxWindow(target);
  // The active tab first: two tabs may show the same terminal.
  const current = activeTab();
  const found = (current && model.findTarget([current], target)) || model.findTarget(tabs(), target);
  let tab = found?.tab;
  if (found) {
    tab.focus = found.leaf.id;
  } else {
    const focused = current && !current.tmux ? model.findLeaf(current.layout, current.focus) : null;
    // One pane view of a session switches its pane in place.
    if (focused?.target && target.pane && focused.target.pane && model.sameTarget({ ...focused.target, pane: "" }, { ...target, pane: "" })) {
      setLeafTarget(current, focused.id, target);
      leafRuntimes.get(focused.id)?.view?.selectPane(target.pane);
      tab = current;
    } else if (focused && !focused.target) {
      // A new tab or split waits for a terminal: the sessions view picks one for it too.
      setLeafTarget(current, focused.id, target);
      tab = current;
    } else {
      tab = model.newTab(target);
      insertTab(tab);
    }
  }
  state.activeTabId = tab.id;
  save();
  showTabs();
}

function sameWindow(tab, target) {
  return !!tab.tmux && model.sameTarget({ ...tab.tmux, pane: "" }, { ...target, pane: "" }) && tab.tmux.window === target.window;
}

// A tmux window as a tab; the session's other windows join it as tabs once
// the host's listing names them.
function showTmuxWindow(target) {
  let tab = tabs().find((t) => sameWindow(t, target));
  if (!tab) {
    tab = { id: model.newId("t"), tmux: { ...model.cleanTarget({ ...target, pane: "" }), window: target.window } };
    insertTab(tab);
  }
  state.activeTabId = tab.id;
  save();
  showTabs();
}

// The session's windows as the listing gives them: new ones become tabs,
// tabs of windows that closed go.
function windowsListed(tab, windows) {
  const t = tab.tmux;
  const indexes = new Set(windows.map((w) => w.index));
  for (const other of tabs().slice()) {
    if (other.tmux && other !== tab && model.sameTarget({ ...other.tmux, pane: "" }, { ...t, pane: "" }) && !indexes.has(other.tmux.window)) {
      closeTab(other.id);
    }
  }
  // In tmux's order, each window's tab after the one before it; tabs that
  // are there stay where they are.
  let prev = tabs()[tabs().indexOf(tab) - 1]?.id ?? null;
  for (const w of windows) {
    const have = w.index === t.window ? tab : tabs().find((x) => sameWindow(x, { ...t, window: w.index }));
    if (have) {
      prev = have.id;
      continue;
    }
    const added = { id: model.newId("t"), tmux: { ...t, window: w.index } };
    insertTab(added, prev);
    prev = added.id;
  }
  save();
  renderStrip();
}

function setLeafTarget(tab, leafId, target) {
  tab.layout = model.replaceLeafTarget(tab.layout, leafId, target);
  const r = leafRuntimes.get(leafId);
  if (r) r.leaf = model.findLeaf(tab.layout, leafId);
}

export function activateTab(id) {
  const tab = tabs().find((t) => t.id === id);
  if (!tab) return;
  state.activeTabId = id;
  tab.bell = false;
  save();
  const target = focusedTarget(tab);
  // The address names the tab's terminal, so a reload or bookmark comes back to it.
  if (target) navigate(sessionPath(target));
  else showTabs();
}

function focusedTarget(tab) {
  if (tab.tmux) return tabBodies.get(tab.id)?.focusedTarget() ?? null;
  return model.findLeaf(tab.layout, tab.focus)?.target ?? null;
}

function showTabs() {
  const tab = activeTab();
  if (!tab) return;
  if (!shown) {
    shown = true;
    switchView("terminal", hideTabs);
    // The last view's elements would share ids with the terminal's.
    replace(ui.content);
  }
  for (const [id, body] of tabBodies) (body.el ?? body).hidden = id !== tab.id;
  if (tab.tmux) {
    let runner = tabBodies.get(tab.id);
    if (!runner) {
      runner = new TmuxWindowTab(tab, {
        onChange: () => {
          renderStrip();
          refreshHeader();
        },
        onFocus: () => focusChanged(),
        leafOptions,
        onGone: () => closeTab(tab.id),
        onActivate: () => activateTab(tab.id),
        onWindows: (windows) => windowsListed(tab, windows),
      });
      tabBodies.set(tab.id, runner);
      ui.tabArea.append(runner.el);
    }
    runner.el.hidden = false;
    runner.show();
  } else {
    let el = tabBodies.get(tab.id);
    if (!el) {
      el = h("div", { class: "tab-body", dataset: { tab: tab.id } });
      tabBodies.set(tab.id, el);
      ui.tabArea.append(el);
    }
    el.hidden = false;
    renderLayout(tab);
  }
  focusChanged();
  renderStrip();
  const view = focusedView();
  view?.focus();
}

function hideTabs() {
  shown = false;
  stripIds();
  state.terminal = null;
  window.zembuClient.terminal = null;
  window.zembuClient.view = null;
  renderStrip();
}

// Builds the tab's split boxes anew around its leaves (a leaf's element,
// and its terminal, are kept when they move).
function renderLayout(tab) {
  const body = tabBodies.get(tab.id);
  const build = (layout) => {
    if (model.isLeaf(layout)) return leafRuntime(tab, layout).el;
    return h("div", { class: "split split-" + layout.dir }, ...layout.children.map(build));
  };
  const root = build(tab.layout);
  if (body.firstChild !== root || body.childNodes.length !== 1) replace(body, root);
  for (const leaf of model.leaves(tab.layout)) leafRuntimes.get(leaf.id).start();
}

// ---------- leaves ----------

function leafOptions() {
  return {
    fontSize: fontSize(),
    fontFamily: fonts.fontStack(fonts.chosenFamily()),
    theme: effectiveTheme(),
  };
}

function leafRuntime(tab, leaf) {
  let r = leafRuntimes.get(leaf.id);
  if (r) {
    r.leaf = leaf;
    r.tab = tab;
    return r;
  }
  r = new LeafRuntime(tab, leaf);
  leafRuntimes.set(leaf.id, r);
  return r;
}

class LeafRuntime {
  constructor(tab, leaf) {
    this.tab = tab;
    this.leaf = leaf;
    this.view = null;
    // Nothing to say until a terminal starts here.
    this.status = { kind: "", text: "" };
    this.el = h("div", { class: "leaf", dataset: { leaf: leaf.id } });
    this.el.addEventListener("focusin", () => this.focusHere());
    this.el.addEventListener("mousedown", () => this.focusHere());
  }

  focusHere() {
    if (this.tab.focus === this.leaf.id && this.tab.id === state.activeTabId) return;
    this.tab.focus = this.leaf.id;
    save();
    focusChanged();
    renderStrip();
  }

  // The leaf's content: a terminal once it has a target, else the picker.
  start() {
    if (this.view || (this.picking && !this.leaf.target)) return;
    if (!this.leaf.target) {
      this.picking = true;
      replace(this.el, sessionPicker({
        host: state.activeHost,
        onPick: (target) => {
          rememberSession(target.host, target.session, target.mux || "tmux", target.pane || "");
          this.picking = false;
          setLeafTarget(this.tab, this.leaf.id, target);
          save();
          this.start();
          focusChanged();
          renderStrip();
          this.view?.focus();
        },
      }));
      return;
    }
    this.picking = false;
    this.muxNote = h("p", { class: "notice mux-note", hidden: true });
    this.ended = endedPanel(this.leaf.target, () => this.view);
    this.box = h("div", { class: "terminal-box" });
    replace(this.el, this.muxNote, this.ended.panel, this.box);
    this.view = openTerminal(this.box, this.leaf.target, {
      ...leafOptions(),
      muxNote: this.muxNote,
      onStatus: (kind, text) => {
        this.status = { kind, text };
        this.ended.show(kind === "ended" ? text : "");
        if (this.isFocused()) refreshStatus();
      },
      menuItems: () => splitMenuItems(),
      // A bell's notification, clicked: this terminal's tab, this split.
      onActivate: () => {
        this.tab.focus = this.leaf.id;
        activateTab(this.tab.id);
      },
    });
    this.view.term.onTitleChange?.((title) => {
      this.oscTitle = title.slice(0, 80);
      renderStrip();
      if (this.isFocused()) refreshHeader();
    });
    this.view.term.onBell?.(() => {
      if (this.tab.id !== state.activeTabId || !shown) {
        this.tab.bell = true;
        renderStrip();
      }
    });
    applyFontTo(this.view);
  }

  isFocused() {
    return shown && this.tab.id === state.activeTabId && this.tab.focus === this.leaf.id;
  }

  dispose() {
    this.view?.dispose();
    this.view = null;
    this.el.remove();
  }
}

// A terminal view on `target` in `box`, that says where tmux is missing.
// options.muxNote: the note to fill; the rest go to TerminalView.
function openTerminal(box, target, { muxNote, onStatus, ...options }) {
  let binaryAsked = false;
  let view = null;
  const tmuxMissing = (detail) => {
    if (muxNote) showMuxMissing(muxNote, target.host, detail);
    view.halt(`tmux is not installed on ${hostLabel(target.host)}`);
  };
  // The daemon says so with 422; a host without one has its login shell say
  // it in the terminal, and one with a daemon is asked once.
  const onEnded = (info) => {
    if (target.mux === "herdr" || view.disposed) return;
    if (api.muxMissing({ status: info.status, message: info.message })) return tmuxMissing(info.message);
    if (!info.opened) return;
    // Once xterm has taken in every byte that came before the end.
    view.term.write("", () => {
      if (view.disposed) return;
      if (api.muxMissingInOutput(recentOutput(view.term))) return tmuxMissing("");
      if (binaryAsked) return;
      binaryAsked = true;
      api.muxBinary(target.host).catch((err) => {
        if (!view.disposed && api.muxMissing(err)) tmuxMissing(err.message);
      });
    });
  };
  view = new TerminalView(box, target, { ...options, onEnded, onStatus });
  return view;
}

function splitMenuItems() {
  return [
    { label: "Split right", run: () => splitFocused("row") },
    { label: "Split down", run: () => splitFocused("column") },
  ];
}

// ---------- focus, header, ids ----------

function focusedRuntime() {
  const tab = activeTab();
  if (!tab || tab.tmux) return null;
  return leafRuntimes.get(tab.focus) ?? null;
}

function focusedView() {
  const tab = activeTab();
  if (!tab) return null;
  if (tab.tmux) return tabBodies.get(tab.id)?.focusedView() ?? null;
  return focusedRuntime()?.view ?? null;
}

// The focused terminal is the one the header, the actions and automation see.
function focusChanged() {
  if (!shown) return;
  const view = focusedView();
  state.terminal = view;
  window.zembuClient.terminal = view?.term ?? null;
  window.zembuClient.view = view;
  assignIds();
  refreshHeader();
  const target = focusedTarget(activeTab());
  if (target) {
    const path = sessionPath(target);
    if (location.pathname + location.search !== path) history.replaceState(null, "", path);
    if (onDesktop()) setSetting(keys.lastSessionPath, path);
  }
}

const leafIds = { box: "terminal", muxNote: "mux-missing" };

// The ids the page has always given its one terminal go to the focused one.
function assignIds() {
  stripIds();
  const r = focusedRuntime();
  if (r?.box) {
    r.box.id = "terminal";
    r.muxNote.id = "mux-missing";
    r.ended.setIds(true);
  }
  const tab = activeTab();
  if (tab?.tmux) tabBodies.get(tab.id)?.assignIds();
}

function stripIds() {
  for (const r of leafRuntimes.values()) {
    if (!r.box) continue;
    r.box.removeAttribute("id");
    r.muxNote.removeAttribute("id");
    r.ended.setIds(false);
  }
  for (const body of tabBodies.values()) body.stripIds?.();
}

let statusEl = null;
let reconnectEl = null;

function refreshHeader() {
  if (!shown) return;
  const tab = activeTab();
  const target = focusedTarget(tab);
  statusEl = h("span", { class: "status", id: "terminal-status", role: "status" });
  reconnectEl = h("button", { type: "button", id: "reconnect", hidden: true, onclick: () => state.terminal?.reconnectNow() }, "Reconnect now");
  const host = target?.host ?? tab?.tmux?.host ?? state.activeHost;
  const back = h("a", { href: hostPath(host), class: "button", id: "back-to-sessions", onclick: link }, "Sessions");
  const paneSelect = target?.pane && !tab.tmux ? paneSwitcher(target) : null;
  const title = tab?.tmux ? tmuxTabTitle(tab, tabBodies.get(tab.id), true) : target ? terminalTitle(target) : "New tab";
  setHeader(title, back, paneSelect, statusEl, reconnectEl);
  refreshStatus();
}

function refreshStatus() {
  if (!statusEl) return;
  const tab = activeTab();
  const status = tab?.tmux ? tabBodies.get(tab.id)?.status() : focusedRuntime()?.status;
  const { kind, text } = status ?? { kind: "", text: "" };
  statusEl.textContent = text;
  statusEl.dataset.state = kind;
  reconnectEl.hidden = kind !== "closed";
}

// ---------- tab and split actions ----------

// A new tab that offers the active host's sessions to pick from.
export function newTab() {
  const tab = model.newTab(null);
  insertTab(tab);
  state.activeTabId = tab.id;
  save();
  showTabs();
  leafRuntimes.get(tab.focus)?.el.querySelector("input, button")?.focus();
}

export function closeTab(id) {
  const i = tabs().findIndex((t) => t.id === id);
  if (i < 0) return;
  const tab = tabs()[i];
  disposeTab(tab);
  state.tabs = tabs().filter((t) => t.id !== id);
  if (state.activeTabId === id) {
    const next = tabs()[Math.min(i, tabs().length - 1)];
    state.activeTabId = next?.id ?? null;
    save();
    if (next && shown) activateTab(next.id);
    else if (shown) navigate(hostPath(state.activeHost));
  } else {
    save();
  }
  renderStrip();
}

function disposeTab(tab) {
  if (tab.tmux) {
    tabBodies.get(tab.id)?.dispose();
  } else {
    for (const leaf of model.leaves(tab.layout)) {
      leafRuntimes.get(leaf.id)?.dispose();
      leafRuntimes.delete(leaf.id);
    }
    tabBodies.get(tab.id)?.remove();
  }
  tabBodies.delete(tab.id);
}

// Closes the focused split, or the tab when it holds one terminal.
export function closeFocused() {
  const tab = activeTab();
  if (!tab || !shown) return;
  if (tab.tmux || model.isLeaf(tab.layout)) return closeTab(tab.id);
  const id = tab.focus;
  const all = model.leaves(tab.layout);
  const next = all[Math.max(0, all.findIndex((l) => l.id === id) - 1)];
  tab.layout = model.removeLeaf(tab.layout, id);
  leafRuntimes.get(id)?.dispose();
  leafRuntimes.delete(id);
  tab.focus = next.id === id ? model.leaves(tab.layout)[0].id : next.id;
  save();
  showTabs();
}

export function splitFocused(dir) {
  const tab = activeTab();
  if (!tab || tab.tmux || !shown) return;
  if (model.leaves(tab.layout).length >= model.maxLeaves) return;
  const leaf = model.newLeaf(null);
  tab.layout = model.splitLeaf(tab.layout, tab.focus, dir, leaf);
  tab.focus = leaf.id;
  save();
  showTabs();
  leafRuntimes.get(leaf.id)?.el.querySelector("input, button")?.focus();
}

export function cycleTab(delta) {
  if (!tabs().length) return;
  const i = tabs().findIndex((t) => t.id === state.activeTabId);
  // From another view, the first step lands on the tab that was active.
  const next = !shown && i >= 0 ? tabs()[i] : tabs()[(Math.max(i, 0) + delta + tabs().length) % tabs().length];
  activateTab(next.id);
}

export function selectTab(n) {
  const tab = n === 9 ? tabs()[tabs().length - 1] : tabs()[n - 1];
  if (tab) activateTab(tab.id);
}

export function hasTabs() {
  return tabs().length > 0;
}

// Every open terminal, for settings that apply to all.
export function allViews() {
  const views = [];
  for (const r of leafRuntimes.values()) if (r.view) views.push(r.view);
  for (const body of tabBodies.values()) if (body.views) views.push(...body.views());
  return views;
}

// ---------- the session-ended panel, the pane switcher ----------

// A session that ended, or a host that refuses us, is not tried again by
// itself: the user reopens it, makes a new one or picks another.
function endedPanel(target, currentView) {
  const text = h("span", { class: "session-ended-text" });
  const reopen = h("button", {
    type: "button",
    onclick: async () => {
      // Only a daemon makes sessions; where none does, opening it again is all there is.
      if ((target.mux || "tmux") === "tmux" && !target.pane) await api.newSession(target.host, target.session).catch(() => {});
      currentView()?.reconnectNow();
    },
  }, "Reopen");
  const fresh = h("a", { href: hostPath(target.host), class: "button", onclick: link }, "New session");
  const others = h("a", { href: hostPath(target.host), class: "button", onclick: link }, "Other sessions");
  const panel = h("div", { class: "notice session-ended", role: "alert", hidden: true }, text, reopen, fresh, others);
  const ids = [[panel, "session-ended"], [text, "session-ended-text"], [reopen, "session-reopen"], [fresh, "session-new"], [others, "session-others"]];
  return {
    panel,
    show(message) {
      panel.hidden = !message;
      text.textContent = message;
    },
    setIds(on) {
      for (const [el, id] of ids) {
        if (on) el.id = id;
        else el.removeAttribute("id");
      }
    },
  };
}

// The lines just above the cursor: the last words before the end.
function recentOutput(term, lines = 40) {
  const buf = term.buffer.active;
  const end = buf.baseY + buf.cursorY + 1;
  const out = [];
  for (let i = Math.max(0, end - lines); i < end; i++) out.push(buf.getLine(i)?.translateToString(true) ?? "");
  return out.join("\n");
}

function terminalTitle(target) {
  return (target.pane ? `${target.session} ${target.pane}` : target.session) + " on " + hostLabel(target.host);
}

function paneSwitcher(target) {
  // Any pane id can be typed; the daemon's listing, where one answers, fills the choices.
  const choices = h("datalist", { id: "pane-choices" });
  const input = h("input", { id: "pane-select", value: target.pane, list: "pane-choices", size: 6, autocomplete: "off", spellcheck: "false", "aria-label": "Pane" });
  const form = h("form", { class: "pane-form", id: "pane-form" }, input, choices, h("button", { type: "submit", id: "pane-switch" }, "Show pane"));
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const pane = input.value.trim();
    if (api.paneNameError(target.mux, pane)) {
      input.setCustomValidity(api.paneNameError(target.mux, pane));
      input.reportValidity();
      return;
    }
    input.setCustomValidity("");
    rememberSession(target.host, target.session, target.mux, pane);
    const tab = activeTab();
    const r = focusedRuntime();
    if (!tab || !r) return;
    setLeafTarget(tab, r.leaf.id, { ...target, pane });
    save();
    r.view?.selectPane(pane);
    r.view?.focus();
    focusChanged();
    renderStrip();
  });
  input.addEventListener("input", () => input.setCustomValidity(""));
  if (target.mux === "herdr") {
    // The daemon lists tmux only: herdr's choices are the panes opened before.
    const seen = recentSessions(target.host).filter((e) => e.mux === "herdr" && e.session === target.session && e.pane);
    replace(choices, ...seen.map((e) => h("option", { value: e.pane })));
    return form;
  }
  api.sessions(target.host).then((data) => {
    const options = [];
    for (const server of data?.servers || []) {
      if (api.muxForSocket(server.socket) !== target.mux && "tmux:" + server.socket.split("/").pop() !== target.mux) continue;
      for (const s of server.sessions || []) {
        if (s.name !== target.session) continue;
        for (const w of s.windows || [])
          for (const p of w.panes || []) options.push(h("option", { value: p.id }, `${w.index}:${w.name} ${p.currentCommand || ""}`));
      }
    }
    replace(choices, ...options);
  }).catch(() => {});
  return form;
}

// ---------- fonts and themes, for every terminal ----------

export function changeFont(delta) {
  const n = clampFontSize(fontSize() + delta);
  setSetting(keys.fontSize, String(n));
  for (const view of allViews()) view.setFont(n);
  // An open settings dialog shows the size it would set.
  const field = document.getElementById("settings-font-size");
  if (field) field.value = String(n);
}

function applyFontTo(view) {
  const family = fonts.chosenFamily();
  fonts.fontLoaded(family, fontSize()).then(() => {
    if (!view.disposed && fonts.chosenFamily() === family) view.setFont(fontSize(), fonts.fontStack(family));
  });
}

// Once the chosen family's faces are loaded, so xterm measures its cells with them.
export function applyTerminalFont() {
  for (const view of allViews()) applyFontTo(view);
}
