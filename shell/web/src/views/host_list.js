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
// How often each ssh host's dot is brought up to date.
const reachEveryMs = 30000;
// host → {state, reason} of its last check.
const reach = new Map();
let reachTimer = 0;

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
      hostDot(host),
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

const dotWords = {
  connected: "logged in",
  asking: "waiting for your answer to ssh",
  refused: "login refused",
  reachable: "reachable",
  unreachable: "unreachable",
  "unknown-host": "unknown host",
  unknown: "not checked",
};

function hostDot(host) {
  if (host === localHost) return h("span", { class: "dot local", title: "This machine's daemon answers" });
  const r = reach.get(host);
  const state = r?.state ?? "unknown";
  const words = dotWords[state] ?? dotWords.unknown;
  return h("span", {
    class: "dot ssh " + state,
    dataset: { reach: state },
    title: r ? words + (r.reason ? ": " + r.reason : "") : "checking…",
    "aria-label": words,
    role: "img",
  });
}

async function checkReach(host) {
  try {
    const r = await api.hostReach(host);
    reach.set(host, { state: typeof r?.state === "string" ? r.state : "unknown", reason: typeof r?.reason === "string" ? r.reason : "" });
  } catch (err) {
    // A server that cannot say leaves the dot grey: nothing is known either way.
    reach.set(host, { state: "unknown", reason: err.message });
  }
}

// ssh asking or done asking changes a host's dot at once.
addEventListener("zembu:ssh-prompts", () => checkHosts());

// Every ssh host's dot, now and then again, without an ssh login.
export async function checkHosts() {
  clearTimeout(reachTimer);
  await Promise.all(state.hosts.map(checkReach));
  renderHosts();
  reachTimer = setTimeout(checkHosts, reachEveryMs);
}

// The ssh configuration's Host names, offered as the user types a host.
export async function offerAliases() {
  let list = [];
  try {
    list = (await api.sshAliases())?.aliases ?? [];
  } catch {
    return;
  }
  const options = list.filter((a) => a && typeof a.name === "string" && !api.targetError(a.name)).map((a) => {
    const where = [a.user ? a.user + "@" : "", a.hostName ?? "", a.port ? ":" + a.port : ""].join("");
    return h("option", { value: a.name }, where ? `${a.name} (${where})` : a.name);
  });
  replace(ui.hostAliases, ...options);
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
  // A name nothing resolves would only fail at every terminal: say so now and keep what was typed.
  if (!state.hosts.includes(target)) {
    await checkReach(target);
    const r = reach.get(target);
    if (r?.state === "unknown-host") {
      ui.addHostError.textContent = r.reason || "unknown host " + target;
      ui.addHostInput.focus();
      return;
    }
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
  reach.delete(host);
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
