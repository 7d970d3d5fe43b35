// The web client: hosts, their sessions, terminals, panes and forwards.
import "@xterm/xterm/css/xterm.css";
import "./app.css";
import * as api from "./api.js";
import { h, replace, timeAgo } from "./dom.js";
import * as fonts from "./fonts.js";
import { getJson, getSetting, keys, onDesktop, removeSetting, setJson, setSetting } from "./settings.js";
import { openSettings } from "./settings_view.js";
import { TerminalView } from "./terminal.js";

const localHost = api.localHost;
const sessionsPollMs = 4000;
// While this machine has no daemon, how often the page asks again: the
// desktop starts a daemon that ended anew, and "This machine" comes back.
const daemonRecheckMs = 5000;
const maxRecent = 8;

const state = {
  daemon: null, // this machine's daemon version, when one answers
  daemonChecked: false,
  hosts: [], // SSH targets the user added
  activeHost: null,
  view: null, // {name, dispose()}
  terminal: null,
};

const ui = {};

// ---------- hosts and recent sessions ----------

function loadHosts() {
  const saved = getJson(keys.hosts, []);
  state.hosts = Array.isArray(saved) ? saved.filter((t) => typeof t === "string" && !api.targetError(t)) : [];
}

function saveHosts() {
  setJson(keys.hosts, state.hosts);
}

function hostLabel(host) {
  return host === localHost ? "This machine" : host;
}

function allHosts() {
  return (state.daemon ? [localHost] : []).concat(state.hosts);
}

function recentSessions(host) {
  const all = getJson(keys.recentSessions, {});
  const list = all && Array.isArray(all[host]) ? all[host] : [];
  return list.filter((e) => e && typeof e.session === "string");
}

function rememberSession(host, session, mux, pane = "") {
  const all = getJson(keys.recentSessions, {}) || {};
  const list = (Array.isArray(all[host]) ? all[host] : []).filter((e) => !(e.session === session && e.mux === mux && (e.pane || "") === pane));
  list.unshift(pane ? { session, mux, pane } : { session, mux });
  all[host] = list.slice(0, maxRecent);
  setJson(keys.recentSessions, all);
}

// Said where tmux is missing: the page's sessions are tmux's.
function muxMissingNote(host) {
  return `tmux is not installed on ${hostLabel(host)}. Sessions there need tmux: install it ` +
    `(for example with "sudo apt install tmux"), or open a herdr session instead.`;
}

function showMuxMissing(note, host, detail) {
  note.hidden = false;
  note.textContent = muxMissingNote(host);
  if (detail) note.title = detail;
}

function setActiveHost(host) {
  state.activeHost = host;
  if (getSetting(keys.activeHost) !== (host || "")) setSetting(keys.activeHost, host || "");
  renderHosts();
}

// ---------- routes ----------

function sessionPath({ host, mux, session, pane }) {
  const q = new URLSearchParams({ host });
  if (mux && mux !== "tmux") q.set("mux", mux);
  if (pane) q.set("pane", pane);
  // No "." in the path: the server would look for a file.
  return "/session/" + encodeURIComponent(session).replace(/\./g, "%2E") + "?" + q.toString();
}

function parseRoute() {
  const path = location.pathname;
  if (path.startsWith("/session/")) {
    const q = new URLSearchParams(location.search);
    const session = decodeURIComponent(path.slice("/session/".length).replace(/\/+$/, ""));
    return {
      name: "session",
      host: q.get("host") || localHost,
      mux: q.get("mux") || "tmux",
      session,
      pane: q.get("pane") || "",
    };
  }
  if (path === "/forwards") return { name: "forwards" };
  return { name: "sessions", host: new URLSearchParams(location.search).get("host") || null };
}

function navigate(path, { replaceState = false } = {}) {
  if (path !== location.pathname + location.search) {
    if (replaceState) history.replaceState(null, "", path);
    else history.pushState(null, "", path);
  }
  route();
}

function route() {
  const r = parseRoute();
  if (r.name === "session") {
    if (r.host !== state.activeHost) setActiveHost(r.host);
    if (onDesktop()) setSetting(keys.lastSessionPath, location.pathname + location.search + location.hash);
    showTerminal(r);
  } else if (r.name === "forwards") {
    showForwards();
  } else {
    if (r.host) setActiveHost(r.host);
    showSessions();
  }
}

// ---------- layout ----------

function buildLayout() {
  const root = document.getElementById("app");
  ui.hostList = h("ul", { class: "host-list", id: "host-list", "aria-label": "Hosts" });
  ui.addHostInput = h("input", {
    id: "add-host-target",
    name: "target",
    autocomplete: "off",
    spellcheck: "false",
    placeholder: "user@host:port",
    "aria-label": "SSH host",
  });
  ui.addHostError = h("p", { class: "error", id: "add-host-error", role: "alert" });
  ui.addHostForm = h(
    "form",
    { class: "add-host", id: "add-host", onsubmit: onAddHost },
    h("label", { for: "add-host-target" }, "Add an SSH host"),
    h("div", { class: "row" }, ui.addHostInput, h("button", { type: "submit", id: "add-host-button" }, "Add")),
    ui.addHostError,
  );
  ui.daemonNote = h("p", { class: "muted small", id: "daemon-status" }, "Looking for this machine's daemon…");
  ui.update = h("div", { class: "update", id: "update-notice", hidden: true });
  ui.sidebar = h(
    "aside",
    { class: "sidebar", "data-desktop-drag": "sidebar" },
    h("div", { class: "brand", "data-sidebar-brand": true }, h("img", { src: "/favicon.svg", alt: "", width: 22, height: 22 }), "Zembu"),
    h("h2", {}, "Hosts"),
    ui.hostList,
    ui.daemonNote,
    ui.addHostForm,
    h("nav", { class: "side-nav" },
      h("a", { href: "/forwards", id: "nav-forwards", onclick: link }, "Port forwards"),
    ),
    h("div", { class: "side-foot" },
      h("button", { type: "button", class: "ghost", id: "theme-toggle", onclick: cycleTheme, title: "Theme" }, themeLabel()),
      h("button", { type: "button", class: "ghost", id: "palette-button", onclick: openPalette, title: "Commands (Ctrl+Shift+P)" }, "Commands"),
      h("button", { type: "button", class: "ghost", id: "settings-button", onclick: showSettings, title: "Settings (Ctrl+,)" }, "Settings"),
    ),
    ui.update,
  );
  ui.title = h("h1", { id: "view-title" }, "Zembu");
  ui.headerTools = h("div", { class: "header-tools" });
  ui.header = h("header", { class: "header", "data-desktop-drag": "header" }, ui.title, ui.headerTools);
  ui.content = h("section", { class: "content", id: "content" });
  ui.main = h("main", { class: "main" }, ui.header, ui.content);
  replace(root, ui.sidebar, ui.main);
}

// Why the desktop started from fresh settings this launch, shown once in the sidebar.
function showSettingsNotice() {
  const text = getSetting(keys.settingsNotice);
  if (!text) return;
  removeSetting(keys.settingsNotice);
  const note = h("p", { class: "notice small", id: "settings-notice", role: "alert" }, text + " ",
    h("button", { type: "button", class: "ghost", onclick: () => note.remove() }, "Dismiss"));
  ui.sidebar.insertBefore(note, ui.daemonNote);
}

function link(event) {
  if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
  event.preventDefault();
  navigate(event.currentTarget.getAttribute("href"));
}

function setHeader(title, ...tools) {
  ui.title.textContent = title;
  replace(ui.headerTools, ...tools);
  document.title = title ? `${title} · Zembu` : "Zembu";
}

function switchView(name, dispose) {
  if (state.view) state.view.dispose?.();
  state.view = { name, dispose };
  document.body.dataset.view = name;
}

// ---------- host list ----------

function renderHosts() {
  if (!ui.hostList) return;
  const items = allHosts().map((host) => {
    const active = host === state.activeHost;
    const select = h(
      "a",
      {
        href: "/?host=" + encodeURIComponent(host),
        class: "host" + (active ? " active" : ""),
        "aria-current": active ? "true" : undefined,
        dataset: { host },
        onclick: (e) => {
          if (e.button !== 0 || e.ctrlKey || e.metaKey) return;
          e.preventDefault();
          setActiveHost(host);
          navigate("/?host=" + encodeURIComponent(host));
        },
      },
      h("span", { class: "dot " + (host === localHost ? "local" : "ssh") }),
      hostLabel(host),
    );
    const remove =
      host === localHost
        ? null
        : h("button", { type: "button", class: "icon", title: "Remove " + host, "aria-label": "Remove " + host, onclick: () => removeHost(host) }, "×");
    return h("li", {}, select, remove);
  });
  if (!items.length) items.push(h("li", { class: "muted small" }, "No hosts yet"));
  replace(ui.hostList, ...items);
}

async function onAddHost(event) {
  event.preventDefault();
  const target = ui.addHostInput.value.trim();
  ui.addHostError.textContent = "";
  const err = api.targetError(target);
  if (err) {
    ui.addHostError.textContent = err;
    ui.addHostInput.focus();
    return;
  }
  if (!state.hosts.includes(target)) {
    state.hosts.push(target);
    saveHosts();
  }
  ui.addHostInput.value = "";
  setActiveHost(target);
  navigate("/?host=" + encodeURIComponent(target));
}

function removeHost(host) {
  state.hosts = state.hosts.filter((t) => t !== host);
  saveHosts();
  if (state.activeHost === host) setActiveHost(allHosts()[0] || null);
  renderHosts();
  if (parseRoute().name === "sessions") showSessions();
}

async function checkDaemon() {
  clearTimeout(state.daemonRecheck);
  try {
    const v = await api.daemonVersion(localHost);
    state.daemon = v && typeof v.version === "string" ? v.version : "unknown";
    ui.daemonNote.textContent = `This machine's daemon ${state.daemon}`;
  } catch (err) {
    state.daemon = null;
    ui.daemonNote.textContent = "No daemon on this machine: remote hosts only";
    ui.daemonNote.title = err.message;
    state.daemonRecheck = setTimeout(checkDaemon, daemonRecheckMs);
  }
  state.daemonChecked = true;
  renderHosts();
}

// ---------- sessions of a host ----------

function showSessions() {
  const host = state.activeHost && allHosts().includes(state.activeHost) ? state.activeHost : allHosts()[0] || null;
  // Shown, not remembered: only the user's own choice is a setting.
  if (host !== state.activeHost) {
    state.activeHost = host;
    renderHosts();
  }
  let timer = 0;
  let stopped = false;
  switchView("sessions", () => {
    stopped = true;
    clearTimeout(timer);
  });
  if (!host) {
    setHeader("Welcome");
    replace(
      ui.content,
      h("div", { class: "empty", id: "welcome" },
        h("h2", {}, "Add a host to start"),
        h("p", {}, "Zembu opens terminals on your machines through ssh. Type a host as you would give it to ssh, for example ",
          h("code", {}, "me@devbox"), " or ", h("code", {}, "devbox:2222"), ", in the box on the left."),
        state.daemonChecked ? null : h("p", { class: "muted" }, "Looking for this machine's daemon…"),
      ),
    );
    setTimeout(() => ui.addHostInput.focus(), 0);
    return;
  }
  const listing = h("div", { class: "listing", id: "session-listing", "aria-live": "polite" }, h("p", { class: "muted" }, "Loading sessions…"));
  const muxNote = h("p", { class: "notice", id: "mux-missing", hidden: true });
  const refresh = h("button", { type: "button", id: "refresh-sessions", onclick: () => load() }, "Refresh");
  setHeader(hostLabel(host), refresh);
  const onMuxMissing = (err) => showMuxMissing(muxNote, host, err.message);
  replace(ui.content, muxNote, openByNameForm(host, onMuxMissing), listing);
  // Where a daemon answers it says whether tmux is there at all (422 when not).
  api.muxBinary(host).catch((err) => {
    if (!stopped && api.muxMissing(err)) onMuxMissing(err);
  });

  async function load() {
    clearTimeout(timer);
    try {
      const data = await api.sessions(host);
      if (stopped) return;
      renderListing(listing, host, data);
    } catch (err) {
      if (stopped) return;
      const text = host === localHost ? err.message : `No host daemon answered on ${host}: ${err.message}`;
      replace(listing, h("p", { class: "notice", id: "listing-error" }, text));
    }
    if (!stopped) timer = setTimeout(load, sessionsPollMs);
  }
  load();
}

function openByNameForm(host, onMuxMissing) {
  const name = h("input", { id: "session-name", name: "session", autocomplete: "off", spellcheck: "false", placeholder: "main", "aria-label": "Session name" });
  const server = h("input", { id: "session-server", name: "server", autocomplete: "off", spellcheck: "false", placeholder: "default", "aria-label": "tmux server" });
  const paneInput = h("input", { id: "session-pane", name: "pane", autocomplete: "off", spellcheck: "false", placeholder: "optional", size: 8, "aria-label": "Pane" });
  const muxChoice = h("select", { id: "session-mux", "aria-label": "Multiplexer" }, h("option", { value: "tmux" }, "tmux"), h("option", { value: "herdr" }, "herdr"));
  muxChoice.addEventListener("change", () => (server.disabled = muxChoice.value !== "tmux"));
  const error = h("p", { class: "error", id: "open-session-error", role: "alert" });
  const recent = recentSessions(host);
  const submit = (event) => {
    event.preventDefault();
    const session = name.value.trim();
    const err = api.sessionNameError(session);
    const srv = server.value.trim();
    if (err) {
      error.textContent = err;
      name.focus();
      return;
    }
    // With a pane, its own view: one pane of the session, switchable in place.
    const pane = paneInput.value.trim();
    const paneErr = pane ? api.paneNameError(muxChoice.value, pane) : null;
    if (paneErr) {
      error.textContent = paneErr;
      paneInput.focus();
      return;
    }
    if (muxChoice.value === "herdr") {
      openSession({ host, mux: "herdr", session, pane });
      return;
    }
    if (srv && !/^[A-Za-z0-9._@+-]+$|\//.test(srv)) {
      error.textContent = "unknown tmux server " + srv;
      return;
    }
    openSession({ host, mux: srv ? "tmux:" + srv : "tmux", session, pane });
  };
  // Only a daemon makes sessions; without one, "Open" attaches to one that exists.
  const create = async () => {
    const session = name.value.trim();
    const err = api.sessionNameError(session);
    if (err) {
      error.textContent = err;
      name.focus();
      return;
    }
    if (muxChoice.value !== "tmux" || server.value.trim()) {
      error.textContent = "new sessions are made with tmux, on its default server";
      return;
    }
    error.textContent = "";
    try {
      await api.newSession(host, session);
    } catch (e) {
      if (api.muxMissing(e)) onMuxMissing?.(e);
      error.textContent = e.status === 404 || e.status === 502
        ? `no daemon on ${hostLabel(host)} makes sessions (${e.message}); start one there with tmux new -s ${session}`
        : e.message;
      return;
    }
    openSession({ host, mux: "tmux", session });
  };
  return h(
    "form",
    { class: "open-session card", id: "open-session", onsubmit: submit },
    h("h2", {}, "Open a session by name, or make a new one"),
    h("div", { class: "row" },
      muxChoice,
      h("label", { for: "session-name" }, "Session"), name,
      h("label", { for: "session-server" }, "Server"), server,
      h("label", { for: "session-pane" }, "Pane"), paneInput,
      h("button", { type: "submit", id: "open-session-button" }, "Open"),
      h("button", { type: "button", id: "new-session-button", onclick: create }, "New"),
    ),
    error,
    recent.length
      ? h("div", { class: "recent" }, h("span", { class: "muted small" }, "Recent: "),
          recent.map((e) => h("button", { type: "button", class: "chip", onclick: () => openSession({ host, mux: e.mux, session: e.session, pane: e.pane }) },
            e.session + (e.pane ? " " + e.pane : "") + (e.mux && e.mux !== "tmux" ? ` (${e.mux.startsWith("tmux:") ? e.mux.slice(5) : e.mux})` : ""))))
      : null,
  );
}

function renderListing(el, host, data) {
  const servers = Array.isArray(data?.servers) ? data.servers : [];
  const blocks = [];
  const dead = [];
  for (const server of servers) {
    const mux = api.muxForSocket(server.socket);
    if (server.error) {
      dead.push(h("li", {}, `${server.socket}: ${server.error}`));
      continue;
    }
    for (const s of server.sessions || []) {
      const windows = Array.isArray(s.windows) ? s.windows : [];
      const panes = windows.flatMap((w) => (w.panes || []).map((p) => ({ ...p, window: w })));
      blocks.push(
        h("li", { class: "session card", dataset: { session: s.name } },
          h("div", { class: "session-head" },
            h("button", { type: "button", class: "session-open", onclick: () => openSession({ host, mux, session: s.name }) }, s.name),
            h("span", { class: "muted small" },
              `${windows.length} window${windows.length === 1 ? "" : "s"}`,
              s.attached ? ` · ${s.attached} attached` : "",
              " · ", timeAgo(s.activity),
              mux !== "tmux" ? ` · server ${server.socket}` : ""),
          ),
          host === localHost
            ? null
            : h("div", { class: "panes" },
                panes.map((p) =>
                  h("button", { type: "button", class: "chip", title: `Window ${p.window.index} ${p.window.name}`,
                    onclick: () => openSession({ host, mux, session: s.name, pane: p.id }) },
                    `${p.id} ${p.currentCommand || p.title || ""}`))),
        ),
      );
    }
  }
  if (!blocks.length) blocks.push(h("p", { class: "muted" }, "No tmux sessions on this host yet."));
  const unanswered = dead.length
    ? h("details", { class: "muted small" }, h("summary", {}, `${dead.length} tmux socket${dead.length === 1 ? "" : "s"} without a server`), h("ul", {}, dead))
    : null;
  replace(el, h("h2", {}, "Sessions"), h("ul", { class: "sessions" }, ...blocks), unanswered);
}

function openSession(target) {
  rememberSession(target.host, target.session, target.mux || "tmux", target.pane || "");
  navigate(sessionPath(target));
}

// ---------- terminal and pane views ----------

function fontSize() {
  const n = Number(getSetting(keys.fontSize));
  return n >= 8 && n <= 40 ? n : 14;
}

function showTerminal(target) {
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
  const back = h("a", { href: "/?host=" + encodeURIComponent(target.host), class: "button", id: "back-to-sessions", onclick: link }, "Sessions");
  const paneSelect = target.pane ? paneSwitcher(target) : null;
  setHeader(terminalTitle(target), back, paneSelect, status, reconnect);
  const box = h("div", { class: "terminal-box", id: "terminal" });
  const muxNote = h("p", { class: "notice", id: "mux-missing", hidden: true });
  replace(ui.content, muxNote, box);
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

// ---------- forwards ----------

function showForwards() {
  let stopped = false;
  let timer = 0;
  switchView("forwards", () => {
    stopped = true;
    clearTimeout(timer);
  });
  const list = h("div", { id: "forward-list", "aria-live": "polite" }, h("p", { class: "muted" }, "Loading forwards…"));
  const error = h("p", { class: "error", id: "forward-error", role: "alert" });
  const hostSelect = h("select", { id: "forward-host", "aria-label": "Host" }, state.hosts.map((t) => h("option", { value: t }, t)));
  if (state.hosts.includes(state.activeHost)) hostSelect.value = state.activeHost;
  const ports = h("input", { id: "forward-ports", placeholder: "8080, 3000", autocomplete: "off", "aria-label": "Ports" });
  const add = async (event) => {
    event.preventDefault();
    error.textContent = "";
    const numbers = ports.value.split(/[\s,]+/).filter(Boolean).map(Number);
    if (!hostSelect.value) {
      error.textContent = "add an SSH host first";
      return;
    }
    if (!numbers.length || numbers.some((n) => !Number.isInteger(n))) {
      error.textContent = "enter port numbers, such as 8080 or 8080, 3000";
      return;
    }
    try {
      await api.forward(hostSelect.value, numbers);
      ports.value = "";
    } catch (err) {
      error.textContent = err.message;
    }
    load();
  };
  setHeader("Port forwards", h("button", { type: "button", id: "refresh-forwards", onclick: () => load() }, "Refresh"));
  replace(
    ui.content,
    h("form", { class: "card", id: "add-forward", onsubmit: add },
      h("h2", {}, "Forward ports of a host to this machine"),
      h("div", { class: "row" }, h("label", { for: "forward-host" }, "Host"), hostSelect,
        h("label", { for: "forward-ports" }, "Ports"), ports, h("button", { type: "submit", id: "add-forward-button" }, "Forward")),
      error,
    ),
    list,
  );

  async function load() {
    clearTimeout(timer);
    try {
      const data = await api.forwards();
      if (stopped) return;
      const rows = (data?.forwards || []).map((f) =>
        h("tr", { dataset: { port: f.port, host: f.host || "" } },
          h("td", {}, f.host || "?"), h("td", {}, f.name || ""), h("td", {}, String(f.port)),
          h("td", {}, f.pid ? "ssh " + f.pid : "Zembu"),
          h("td", {}, h("a", { href: `http://127.0.0.1:${f.port}/`, target: "_blank", rel: "noreferrer" }, `127.0.0.1:${f.port}`)),
          h("td", {}, h("button", { type: "button", class: "remove-forward", "aria-label": `Stop forwarding ${f.port}`,
            onclick: async () => {
              error.textContent = "";
              try {
                await api.unforward(f.host || "", f.port, f.pid);
              } catch (err) {
                error.textContent = err.message;
              }
              load();
            } }, "Stop")),
        ),
      );
      replace(list, rows.length
        ? h("table", { class: "forwards" }, h("thead", {}, h("tr", {}, ["Host", "Name", "Port", "By", "Local address", ""].map((t) => h("th", {}, t)))), h("tbody", {}, rows))
        : h("p", { class: "muted" }, "No tunnels."));
    } catch (err) {
      if (stopped) return;
      replace(list, h("p", { class: "notice" }, err.message));
    }
    if (!stopped) timer = setTimeout(load, 5000);
  }
  load();
}

// ---------- themes ----------

function themeSetting() {
  const t = getSetting(keys.theme);
  return t === "light" || t === "dark" ? t : "system";
}

function effectiveTheme() {
  const t = themeSetting();
  if (t !== "system") return t;
  return matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
}

function themeLabel() {
  return { system: "Theme: system", light: "Theme: light", dark: "Theme: dark" }[themeSetting()];
}

function applyTheme() {
  document.documentElement.dataset.theme = effectiveTheme();
  const button = document.getElementById("theme-toggle");
  if (button) button.textContent = themeLabel();
  state.terminal?.setTheme(effectiveTheme());
}

function cycleTheme() {
  const next = { system: "light", light: "dark", dark: "system" }[themeSetting()];
  if (next === "system") removeSetting(keys.theme);
  else setSetting(keys.theme, next);
  applyTheme();
}

function changeFont(delta) {
  const n = Math.min(40, Math.max(8, fontSize() + delta));
  setSetting(keys.fontSize, String(n));
  state.terminal?.setFont(n);
  // An open settings dialog shows the size it would set.
  const field = document.getElementById("settings-font-size");
  if (field) field.value = String(n);
}

// Once the chosen family's faces are loaded, so xterm measures its cells with them.
function applyTerminalFont() {
  const view = state.terminal;
  if (!view) return;
  const family = fonts.chosenFamily();
  fonts.fontLoaded(family, fontSize()).then(() => {
    if (state.terminal === view && fonts.chosenFamily() === family) view.setFont(fontSize(), fonts.fontStack(family));
  });
}

function showSettings() {
  openSettings({ applyTheme, applyTerminalFont, fontSize });
}

// ---------- command palette ----------

function commands() {
  const list = [
    { label: "Add an SSH host", run: () => { navigate("/"); ui.addHostInput.focus(); } },
    { label: "Sessions of the current host", run: () => navigate("/" + (state.activeHost ? "?host=" + encodeURIComponent(state.activeHost) : "")) },
    { label: "Port forwards", run: () => navigate("/forwards") },
    { label: "Settings: theme, terminal font, imported fonts", run: showSettings },
    { label: "Switch theme", run: cycleTheme },
    { label: "Larger terminal font", run: () => changeFont(1) },
    { label: "Smaller terminal font", run: () => changeFont(-1) },
  ];
  if (state.terminal) list.push({ label: "Reconnect the terminal", run: () => state.terminal?.reconnectNow() });
  for (const host of allHosts()) {
    list.push({ label: "Host: " + hostLabel(host), run: () => { setActiveHost(host); navigate("/?host=" + encodeURIComponent(host)); } });
    for (const e of recentSessions(host)) {
      const what = e.pane ? `${e.session} ${e.pane}` : e.session;
      list.push({ label: `Open ${what} on ${hostLabel(host)}`, run: () => openSession({ host, mux: e.mux, session: e.session, pane: e.pane }) });
    }
  }
  return list;
}

function openPalette() {
  if (document.getElementById("palette")) return;
  // The modal settings dialog would leave the palette inert.
  document.getElementById("settings")?.close();
  const before = document.activeElement;
  const input = h("input", { id: "palette-input", placeholder: "Type a command", autocomplete: "off", "aria-label": "Command", role: "combobox", "aria-controls": "palette-list", "aria-expanded": "true" });
  const list = h("ul", { id: "palette-list", role: "listbox" });
  let matches = [];
  let index = 0;
  const close = (restore = true) => {
    overlay.remove();
    if (restore && before && before.isConnected) before.focus();
  };
  const render = () => {
    const q = input.value.trim().toLowerCase();
    matches = commands().filter((c) => c.label.toLowerCase().includes(q));
    index = Math.min(index, Math.max(0, matches.length - 1));
    replace(list, ...matches.map((c, i) =>
      h("li", { role: "option", "aria-selected": i === index ? "true" : "false", class: i === index ? "selected" : "",
        onmousedown: (e) => { e.preventDefault(); close(false); c.run(); } }, c.label)));
  };
  input.addEventListener("input", () => { index = 0; render(); });
  input.addEventListener("keydown", (e) => {
    if (e.key === "ArrowDown") { index = Math.min(index + 1, matches.length - 1); render(); e.preventDefault(); }
    else if (e.key === "ArrowUp") { index = Math.max(index - 1, 0); render(); e.preventDefault(); }
    else if (e.key === "Enter") { e.preventDefault(); const c = matches[index]; close(!c); c?.run(); }
    else if (e.key === "Escape") { e.preventDefault(); close(); }
  });
  const overlay = h("div", { class: "palette-overlay", id: "palette", onmousedown: (e) => { if (e.target === overlay) close(); } },
    h("div", { class: "palette", role: "dialog", "aria-label": "Commands" }, input, list,
      h("p", { class: "muted small" }, "Enter runs, Escape closes. Ctrl+Shift+P opens this from anywhere.")));
  document.body.append(overlay);
  render();
  input.focus();
}

function onKey(event) {
  const mod = event.ctrlKey || event.metaKey;
  if (mod && event.shiftKey && event.code === "KeyP") {
    event.preventDefault();
    event.stopPropagation();
    openPalette();
  } else if (mod && !event.shiftKey && !event.altKey && event.code === "Comma") {
    event.preventDefault();
    showSettings();
  } else if (mod && event.shiftKey && event.code === "Equal") {
    event.preventDefault();
    changeFont(1);
  } else if (mod && event.shiftKey && event.code === "Minus") {
    event.preventDefault();
    changeFont(-1);
  }
}

// ---------- desktop: menu actions and updates ----------

const menuActions = {
  settings: showSettings,
  commandPalette: openPalette,
  addHost: () => { navigate("/"); ui.addHostInput.focus(); },
  forwards: () => navigate("/forwards"),
  sessions: () => navigate("/" + (state.activeHost ? "?host=" + encodeURIComponent(state.activeHost) : "")),
  reconnect: () => state.terminal?.reconnectNow(),
  toggleTheme: cycleTheme,
  fontLarger: () => changeFont(1),
  fontSmaller: () => changeFont(-1),
};

// The window draws no frame of its own: the title bar with the window
// buttons appears once the page has described its menus.
function describeMenus() {
  const ipc = onDesktop() ? window.__ZEMBU_IPC__ : null;
  if (!ipc || typeof ipc.invoke !== "function") return;
  const labels = {
    about: "About Zembu", services: "Services", hide: "Hide Zembu", hideOthers: "Hide Others", showAll: "Show All",
    quit: "Quit Zembu", edit: "Edit", undo: "Undo", redo: "Redo", cut: "Cut", copy: "Copy", paste: "Paste",
    selectAll: "Select All", window: "Window", minimize: "Minimize", zoom: "Zoom", fullScreen: "Full Screen",
  };
  const item = (id, label, accelerator = null) => ({ id, label, accelerator });
  const menu = {
    labels,
    settings: item("settings", "Settings…", "CmdOrCtrl+,"),
    sections: [
      { id: "session", title: "Session", items: [
        item("addHost", "Add SSH Host…"), item("sessions", "Sessions"), item("forwards", "Port Forwards"), null,
        item("reconnect", "Reconnect Terminal"),
      ] },
      { id: "view", title: "View", items: [
        item("commandPalette", "Commands…", "CmdOrCtrl+Shift+P"), item("toggleTheme", "Switch Theme"), null,
        item("fontLarger", "Larger Text", "CmdOrCtrl+Shift+="), item("fontSmaller", "Smaller Text", "CmdOrCtrl+Shift+-"),
      ] },
    ],
  };
  Promise.resolve(ipc.invoke("set_app_menu", { spec: menu })).catch((err) => console.warn("Zembu menus:", err));
}

function newer(a, b) {
  const pa = String(a).split(/[.+-]/).map((x) => parseInt(x, 10) || 0);
  const pb = String(b).split(/[.+-]/).map((x) => parseInt(x, 10) || 0);
  for (let i = 0; i < 3; i++) if ((pa[i] || 0) !== (pb[i] || 0)) return (pa[i] || 0) > (pb[i] || 0);
  return false;
}

async function checkRelease() {
  const current = window.__ZEMBU_DESKTOP__?.version;
  if (!current) return;
  try {
    const manifest = await api.releaseManifest();
    if (manifest && typeof manifest.version === "string" && newer(manifest.version, current)) {
      ui.update.hidden = false;
      ui.update.dataset.version = manifest.version;
      replace(ui.update, `Zembu ${manifest.version} is available (you have ${current}).`);
    }
  } catch {
    // No feed, no notice.
  }
}

function listenDesktop() {
  window.addEventListener("zembu:menu-action", (e) => menuActions[e.detail]?.());
  window.addEventListener("zembu:update-progress", (e) => {
    const { version, received, total } = e.detail || {};
    ui.update.hidden = false;
    const pct = total ? ` ${Math.floor((100 * received) / total)}%` : "";
    replace(ui.update, `Downloading Zembu ${version}…${pct}`);
  });
  window.addEventListener("zembu:update-staged", (e) => {
    ui.update.hidden = false;
    replace(ui.update, `Zembu ${e.detail?.version} is ready. `,
      h("button", { type: "button", id: "restart-to-update", onclick: () => window.__ZEMBU_IPC__?.invoke("restart_to_update", {}).catch(() => {}) }, "Restart to update"));
  });
}

// ---------- start ----------

function start() {
  // For automation and benchmarks: the live xterm Terminal and its view.
  window.zembuClient = { terminal: null, view: null, state };
  loadHosts();
  fonts.initFonts();
  fonts.onFontsChange(applyTerminalFont);
  const saved = getSetting(keys.activeHost);
  state.activeHost = saved || null;
  applyTheme();
  matchMedia("(prefers-color-scheme: light)").addEventListener("change", applyTheme);
  buildLayout();
  showSettingsNotice();
  renderHosts();
  document.addEventListener("keydown", onKey, true);
  window.addEventListener("popstate", route);
  listenDesktop();
  describeMenus();
  const r = parseRoute();
  if (r.name === "session") {
    route();
    checkDaemon();
  } else {
    // The host list needs to know about this machine before it picks a host.
    checkDaemon().then(route);
  }
  checkRelease();
}

start();
