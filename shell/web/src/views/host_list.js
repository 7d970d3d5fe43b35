// The sidebar's hosts: this machine when its daemon answers, the SSH hosts
// the user added, and the form that adds one.
import * as api from "../api.js";
import { h, replace } from "../dom.js";
import { allHosts, hostLabel, saveHosts } from "../hosts.js";
import { hostPath, navigate } from "../route.js";
import { getSetting, keys, setSetting } from "../settings.js";
import { state, ui } from "../state.js";

const localHost = api.localHost;
// While this machine has no daemon, how often the page asks again: the
// desktop starts a daemon that ended anew, and "This machine" comes back.
const daemonRecheckMs = 5000;

let hostRemoved = () => {};

// The page's own follow-up once a host is gone (the view may list its sessions).
export function whenHostRemoved(fn) {
  hostRemoved = fn;
}

export function setActiveHost(host) {
  state.activeHost = host;
  if (getSetting(keys.activeHost) !== (host || "")) setSetting(keys.activeHost, host || "");
  renderHosts();
}

export function renderHosts() {
  if (!ui.hostList) return;
  const items = allHosts().map((host) => {
    const active = host === state.activeHost;
    const select = h(
      "a",
      {
        href: hostPath(host),
        class: "host" + (active ? " active" : ""),
        "aria-current": active ? "true" : undefined,
        dataset: { host },
        onclick: (e) => {
          if (e.button !== 0 || e.ctrlKey || e.metaKey) return;
          e.preventDefault();
          setActiveHost(host);
          navigate(hostPath(host));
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

export async function onAddHost(event) {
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
  navigate(hostPath(target));
}

function removeHost(host) {
  state.hosts = state.hosts.filter((t) => t !== host);
  saveHosts();
  if (state.activeHost === host) setActiveHost(allHosts()[0] || null);
  renderHosts();
  hostRemoved();
}

export async function checkDaemon() {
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
