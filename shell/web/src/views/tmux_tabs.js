// One tmux window as a tab, its panes drawn by the page where tmux puts them:
// each pane its own terminal on its own pane stream. The host's listing is
// read again while the tab shows, so panes and windows that come and go in
// tmux come and go here too.
import * as api from "../api.js";
import { h } from "../dom.js";
import { hostLabel } from "../hosts.js";
import { TerminalView } from "../terminal.js";
import { findWindow, paneBoxes } from "../tmux_layout.js";

const pollMs = 2000;

export function tmuxTabTitle(tab, runner, long = false) {
  const t = tab.tmux;
  const name = runner?.windowName ? `${t.window}:${runner.windowName}` : String(t.window);
  return long ? `${t.session} ${name} on ${hostLabel(t.host)}` : `${t.session} ${name}`;
}

export class TmuxWindowTab {
  // on: {onChange(), onFocus(), leafOptions(), onGone(reason), onWindows(list)}
  constructor(tab, on) {
    this.tab = tab;
    this.on = on;
    this.el = h("div", { class: "tab-body tmux-window", dataset: { tab: tab.id } });
    this.panes = new Map();
    this.focusId = null;
    this.timer = 0;
    this.disposed = false;
    this.windowName = "";
  }

  show() {
    if (this.disposed) return;
    clearTimeout(this.timer);
    this.poll();
  }

  async poll() {
    const t = this.tab.tmux;
    let found;
    try {
      found = findWindow(await api.sessions(t.host), t);
    } catch (err) {
      found = { error: err.message };
    }
    if (this.disposed) return;
    if (found.gone) {
      this.on.onGone(found.gone);
      return;
    }
    if (found.error) {
      this.listingError = `No session list from ${hostLabel(t.host)}: ${found.error}`;
      this.on.onChange();
    } else {
      this.listingError = "";
      this.apply(found.window);
      this.on.onWindows?.(found.session.windows || []);
    }
    if (!this.el.hidden) this.timer = setTimeout(() => this.poll(), pollMs);
  }

  apply(window) {
    const t = this.tab.tmux;
    const nameChanged = window.name !== this.windowName;
    this.windowName = window.name || "";
    this.cells = { cols: window.width, rows: window.height };
    const boxes = paneBoxes(window);
    const seen = new Set();
    for (const b of boxes) {
      seen.add(b.id);
      let p = this.panes.get(b.id);
      if (!p) {
        const box = h("div", { class: "terminal-box" });
        const el = h("div", { class: "tmux-pane", dataset: { pane: b.id } }, box);
        el.addEventListener("mousedown", () => this.focus(b.id));
        el.addEventListener("focusin", () => this.focus(b.id));
        this.el.append(el);
        p = { el, box, status: { kind: "connecting", text: "Connecting…" } };
        this.panes.set(b.id, p);
        p.view = new TerminalView(box, { host: t.host, mux: t.mux, session: t.session, pane: b.id }, {
          ...this.on.leafOptions(),
          // Every pane stream asks tmux for the whole area: tmux lays the window out in it.
          clientSize: () => this.areaSize(),
          onStatus: (kind, text) => {
            p.status = { kind, text };
            if (this.focusId === b.id) this.on.onChange();
          },
          onActivate: () => {
            this.focus(b.id);
            this.on.onActivate?.();
          },
        });
      }
      Object.assign(p.el.style, {
        left: `${b.left * 100}%`, top: `${b.top * 100}%`, width: `${b.width * 100}%`, height: `${b.height * 100}%`,
      });
    }
    for (const [id, p] of this.panes) {
      if (seen.has(id)) continue;
      p.view.dispose();
      p.el.remove();
      this.panes.delete(id);
      if (this.focusId === id) this.focusId = boxes.find((b) => b.active)?.id ?? boxes[0]?.id ?? null;
    }
    if (!this.panes.has(this.focusId)) this.focusId = boxes.find((b) => b.active)?.id ?? boxes[0]?.id ?? null;
    for (const [id, p] of this.panes) p.el.classList.toggle("focused", id === this.focusId);
    if (nameChanged) this.on.onChange();
  }

  // The tab's area in cells of the focused terminal's font.
  areaSize() {
    const any = this.panes.get(this.focusId) ?? this.panes.values().next().value;
    const cell = any?.view?.term._core?._renderService?.dimensions?.css?.cell;
    const w = this.el.clientWidth;
    const hgt = this.el.clientHeight;
    if (!cell || !cell.width || !cell.height || !w || !hgt) return null;
    return { cols: Math.max(2, Math.floor(w / cell.width)), rows: Math.max(2, Math.floor(hgt / cell.height)) };
  }

  focus(id) {
    if (this.focusId === id || !this.panes.has(id)) return;
    this.focusId = id;
    for (const [pid, p] of this.panes) p.el.classList.toggle("focused", pid === id);
    this.on.onFocus();
  }

  focusedView() {
    return this.panes.get(this.focusId)?.view ?? null;
  }

  focusedTarget() {
    const t = this.tab.tmux;
    return { host: t.host, mux: t.mux, session: t.session, window: t.window };
  }

  status() {
    if (this.listingError) return { kind: "closed", text: this.listingError };
    return this.panes.get(this.focusId)?.status ?? { kind: "connecting", text: "Connecting…" };
  }

  views() {
    return [...this.panes.values()].map((p) => p.view);
  }

  assignIds() {
    const p = this.panes.get(this.focusId);
    if (p) p.box.id = "terminal";
  }

  stripIds() {
    for (const p of this.panes.values()) p.box.removeAttribute("id");
  }

  dispose() {
    this.disposed = true;
    clearTimeout(this.timer);
    for (const p of this.panes.values()) p.view.dispose();
    this.panes.clear();
    this.el.remove();
  }
}
