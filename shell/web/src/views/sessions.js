// A host's sessions: the daemon's listing, polled while shown, and a form
// that opens a session by name or makes a new one.
import * as api from "../api.js";
import { h, replace, timeAgo } from "../dom.js";
import { allHosts, hostLabel, openSession, recentSessions, showMuxMissing } from "../hosts.js";
import { setHeader, switchView } from "../layout.js";
import { navigate, sessionPath } from "../route.js";
import { state, ui } from "../state.js";
import { bringUpDaemon } from "./host_daemon.js";
import { renderHosts } from "./host_list.js";

const localHost = api.localHost;
const sessionsPollMs = 4000;

export function showSessions() {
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
  // Starting or installing the host's daemon, while none answers there.
  const daemonBox = h("div", { id: "host-daemon", "aria-live": "polite", hidden: true });
  const versionNote = h("p", { class: "muted small", id: "host-daemon-version", hidden: true });
  const refresh = h("button", { type: "button", id: "refresh-sessions", onclick: () => load() }, "Refresh");
  setHeader(hostLabel(host), refresh);
  const onMuxMissing = (err) => showMuxMissing(muxNote, host, err.message);
  replace(ui.content, muxNote, daemonBox, openByNameForm(host, onMuxMissing), listing, versionNote);
  let daemonAsked = false;
  let versionShown = false;
  const alive = () => !stopped;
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
      if (!versionShown) showVersion();
    } catch (err) {
      if (stopped) return;
      const text = host === localHost ? err.message : `No host daemon answered on ${host}: ${err.message}`;
      replace(listing, h("p", { class: "notice", id: "listing-error" }, text));
      // Once per view: the bridge starts the host's own daemon, or offers to install one.
      if (host !== localHost && !daemonAsked) {
        daemonAsked = true;
        bringUpDaemon(daemonBox, host, { ready: () => load(), alive });
      }
    }
    if (!stopped) timer = setTimeout(load, sessionsPollMs);
  }

  // Which zembu-hook answers there, once its listing came.
  async function showVersion() {
    versionShown = true;
    try {
      const v = await api.daemonVersion(host);
      if (stopped || typeof v?.version !== "string") return;
      versionNote.textContent = `zembu-hook ${v.version} on ${host === localHost ? "this machine" : hostLabel(host)}`;
      versionNote.hidden = false;
    } catch {
      versionShown = false;  // asked again with the next listing
    }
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
          h("div", { class: "panes" },
            mux.startsWith("tmux") && windows.length
              ? h("button", { type: "button", class: "chip session-tabs", title: "Each window a tab, its panes side by side",
                  onclick: () => navigate(sessionPath({ host, mux, session: s.name, window: (windows.find((w) => w.active) ?? windows[0]).index })) },
                  "Windows as tabs")
              : null,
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

