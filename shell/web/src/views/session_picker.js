// What a new tab or split shows until the user picks a terminal for it: the
// host's sessions (where a daemon lists them), the recent ones, and a name.
import * as api from "../api.js";
import { h, replace } from "../dom.js";
import { allHosts, hostLabel, recentSessions } from "../hosts.js";

// onPick(target) once the user chose.
export function sessionPicker({ host, onPick }) {
  const hosts = allHosts();
  let current = hosts.includes(host) ? host : hosts[0] ?? null;
  const hostChoice = h("select", { class: "picker-host", "aria-label": "Host" },
    hosts.map((t) => h("option", { value: t, selected: t === current }, hostLabel(t))));
  const name = h("input", { class: "picker-name", autocomplete: "off", spellcheck: "false", placeholder: "session name", "aria-label": "Session name" });
  const error = h("p", { class: "error", role: "alert" });
  const list = h("div", { class: "picker-list", "aria-live": "polite" });
  const form = h("form", { class: "picker-form row" }, hostChoice, name, h("button", { type: "submit" }, "Open"));
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const session = name.value.trim();
    const err = api.sessionNameError(session);
    if (err || !current) {
      error.textContent = err || "add a host first";
      name.focus();
      return;
    }
    onPick({ host: current, mux: "tmux", session });
  });
  hostChoice.addEventListener("change", () => {
    current = hostChoice.value;
    load();
  });
  const root = h("div", { class: "picker card" }, h("h2", {}, "Open a terminal here"), form, error, list);

  let asked = 0;
  async function load() {
    const ask = ++asked;
    const host = current;
    if (!host) {
      replace(list, h("p", { class: "muted small" }, "No hosts yet: add one in the sidebar."));
      return;
    }
    const recent = recentSessions(host).map((e) =>
      h("button", { type: "button", class: "chip", onclick: () => onPick({ host, mux: e.mux, session: e.session, pane: e.pane }) },
        e.session + (e.pane ? " " + e.pane : "")));
    replace(list, recent.length ? h("div", { class: "recent" }, h("span", { class: "muted small" }, "Recent: "), recent) : null,
      h("p", { class: "muted small" }, "Loading sessions…"));
    let live = [];
    try {
      const data = await api.sessions(host);
      for (const server of data?.servers || []) {
        const mux = api.muxForSocket(server.socket);
        for (const s of server.sessions || []) {
          live.push(h("button", { type: "button", class: "chip picker-session", dataset: { session: s.name },
            onclick: () => onPick({ host, mux, session: s.name }) }, s.name));
        }
      }
      if (!live.length) live = [h("span", { class: "muted small" }, "No tmux sessions there yet.")];
    } catch (err) {
      live = [h("span", { class: "muted small" }, `No session list from ${hostLabel(host)}: ${err.message}`)];
    }
    if (ask !== asked) return;
    replace(list, recent.length ? h("div", { class: "recent" }, h("span", { class: "muted small" }, "Recent: "), recent) : null,
      h("div", { class: "recent" }, h("span", { class: "muted small" }, "Sessions: "), live));
  }
  load();
  return root;
}
