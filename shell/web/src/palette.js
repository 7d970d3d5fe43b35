// The command palette: the table's actions, then every host and the sessions
// opened on it, filtered as the user types.
import { acceleratorText, actionById, paletteActions } from "./actions.js";
import { h, replace } from "./dom.js";
import { allHosts, hostLabel, openSession, recentSessions } from "./hosts.js";
import { hostPath, navigate } from "./route.js";
import { setActiveHost } from "./views/host_list.js";

function commands(app) {
  const list = paletteActions(app);
  for (const host of allHosts()) {
    list.push({ label: "Host: " + hostLabel(host), run: () => { setActiveHost(host); navigate(hostPath(host)); } });
    for (const e of recentSessions(host)) {
      const what = e.pane ? `${e.session} ${e.pane}` : e.session;
      list.push({ label: `Open ${what} on ${hostLabel(host)}`, run: () => openSession({ host, mux: e.mux, session: e.session, pane: e.pane }) });
    }
  }
  return list;
}

// app: the page's handlers, as the actions take them.
export function openPalette(app) {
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
    matches = commands(app).filter((c) => c.label.toLowerCase().includes(q));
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
      h("p", { class: "muted small" },
        `Enter runs, Escape closes. ${acceleratorText(actionById("commandPalette").accelerator)} opens this from anywhere.`)));
  document.body.append(overlay);
  render();
  input.focus();
}

