// Port forwards: the bridge's tunnels, polled while shown, and a form that adds some.
import * as api from "../api.js";
import { h, replace } from "../dom.js";
import { setHeader, switchView } from "../layout.js";
import { state, ui } from "../state.js";

const forwardsPollMs = 5000;

export function showForwards() {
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
    if (!stopped) timer = setTimeout(load, forwardsPollMs);
  }
  load();
}
