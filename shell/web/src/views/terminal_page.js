// A terminal on a session, or on one pane of it with a pane switcher, and
// the terminal's font.
import * as api from "../api.js";
import { h, replace } from "../dom.js";
import * as fonts from "../fonts.js";
import { hostLabel, recentSessions, rememberSession, showMuxMissing } from "../hosts.js";
import { link, setHeader, switchView } from "../layout.js";
import { hostPath, sessionPath } from "../route.js";
import { clampFontSize, fontSize, keys, onDesktop, setSetting } from "../settings.js";
import { state, ui } from "../state.js";
import { TerminalView } from "../terminal.js";
import { effectiveTheme } from "../theme.js";

export function showTerminal(target) {
  const sameView =
    state.view?.name === "terminal" && state.terminal &&
    state.terminal.target.host === target.host && state.terminal.target.session === target.session &&
    state.terminal.target.mux === target.mux && !!state.terminal.target.pane === !!target.pane;
  if (sameView) {
    if (target.pane && state.terminal.target.pane !== target.pane) state.terminal.selectPane(target.pane);
    return;
  }
  const status = h("span", { class: "status", id: "terminal-status", role: "status" }, "Connecting…");
  const reconnect = h("button", { type: "button", id: "reconnect", hidden: true, onclick: () => state.terminal?.reconnectNow() }, "Reconnect now");
  const back = h("a", { href: hostPath(target.host), class: "button", id: "back-to-sessions", onclick: link }, "Sessions");
  const paneSelect = target.pane ? paneSwitcher(target) : null;
  setHeader(terminalTitle(target), back, paneSelect, status, reconnect);
  const box = h("div", { class: "terminal-box", id: "terminal" });
  const muxNote = h("p", { class: "notice", id: "mux-missing", hidden: true });
  const ended = endedPanel(target, () => state.terminal);
  replace(ui.content, muxNote, ended.panel, box);
  let binaryAsked = false;
  const tmuxMissing = (detail) => {
    showMuxMissing(muxNote, target.host, detail);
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
  const view = new TerminalView(box, target, {
    onEnded,
    fontSize: fontSize(),
    fontFamily: fonts.fontStack(fonts.chosenFamily()),
    theme: effectiveTheme(),
    onStatus: (kind, text) => {
      status.textContent = text;
      status.dataset.state = kind;
      reconnect.hidden = kind !== "closed";
      ended.show(kind === "ended" ? text : "");
    },
  });
  state.terminal = view;
  applyTerminalFont();
  window.zembuClient.terminal = view.term;
  window.zembuClient.view = view;
  switchView("terminal", () => {
    view.dispose();
    if (state.terminal === view) state.terminal = null;
    window.zembuClient.terminal = null;
    window.zembuClient.view = null;
  });
  view.focus();
}

// A session that ended, or a host that refuses us, is not tried again by
// itself: the user reopens it, makes a new one or picks another.
function endedPanel(target, currentView) {
  const text = h("span", { id: "session-ended-text" });
  const reopen = h("button", {
    type: "button", id: "session-reopen",
    onclick: async () => {
      // Only a daemon makes sessions; where none does, opening it again is all there is.
      if ((target.mux || "tmux") === "tmux" && !target.pane) await api.newSession(target.host, target.session).catch(() => {});
      currentView()?.reconnectNow();
    },
  }, "Reopen");
  const fresh = h("a", { href: hostPath(target.host), class: "button", id: "session-new", onclick: link }, "New session");
  const others = h("a", { href: hostPath(target.host), class: "button", id: "session-others", onclick: link }, "Other sessions");
  const panel = h("div", { class: "notice session-ended", id: "session-ended", role: "alert", hidden: true }, text, reopen, fresh, others);
  return {
    panel,
    show(message) {
      panel.hidden = !message;
      text.textContent = message;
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
    history.replaceState(null, "", sessionPath({ ...target, pane }));
    if (onDesktop()) setSetting(keys.lastSessionPath, location.pathname + location.search);
    state.terminal?.selectPane(pane);
    state.terminal?.focus();
    ui.title.textContent = terminalTitle({ ...target, pane });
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


export function changeFont(delta) {
  const n = clampFontSize(fontSize() + delta);
  setSetting(keys.fontSize, String(n));
  state.terminal?.setFont(n);
  // An open settings dialog shows the size it would set.
  const field = document.getElementById("settings-font-size");
  if (field) field.value = String(n);
}

// Once the chosen family's faces are loaded, so xterm measures its cells with them.
export function applyTerminalFont() {
  const view = state.terminal;
  if (!view) return;
  const family = fonts.chosenFamily();
  fonts.fontLoaded(family, fontSize()).then(() => {
    if (state.terminal === view && fonts.chosenFamily() === family) view.setFont(fontSize(), fonts.fontStack(family));
  });
}
