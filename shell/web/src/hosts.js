// The hosts the user added and the sessions opened on each, kept in settings.
import * as api from "./api.js";
import { navigate, sessionPath } from "./route.js";
import { getJson, keys, setJson } from "./settings.js";
import { state } from "./state.js";

const localHost = api.localHost;
const maxRecent = 8;

export function loadHosts() {
  const saved = getJson(keys.hosts, []);
  state.hosts = Array.isArray(saved) ? saved.filter((t) => typeof t === "string" && !api.targetError(t)) : [];
}

export function saveHosts() {
  setJson(keys.hosts, state.hosts);
}

export function hostLabel(host) {
  return host === localHost ? "This machine" : host;
}

export function allHosts() {
  return (state.daemon ? [localHost] : []).concat(state.hosts);
}

export function recentSessions(host) {
  const all = getJson(keys.recentSessions, {});
  const list = all && Array.isArray(all[host]) ? all[host] : [];
  return list.filter((e) => e && typeof e.session === "string");
}

export function rememberSession(host, session, mux, pane = "") {
  const all = getJson(keys.recentSessions, {}) || {};
  const list = (Array.isArray(all[host]) ? all[host] : []).filter((e) => !(e.session === session && e.mux === mux && (e.pane || "") === pane));
  list.unshift(pane ? { session, mux, pane } : { session, mux });
  all[host] = list.slice(0, maxRecent);
  setJson(keys.recentSessions, all);
}

export function openSession(target) {
  rememberSession(target.host, target.session, target.mux || "tmux", target.pane || "");
  navigate(sessionPath(target));
}

// Said where tmux is missing: the page's sessions are tmux's.
function muxMissingNote(host) {
  return `tmux is not installed on ${hostLabel(host)}. Sessions there need tmux: install it ` +
    `(for example with "sudo apt install tmux"), or open a herdr session instead.`;
}

export function showMuxMissing(note, host, detail) {
  note.hidden = false;
  note.textContent = muxMissingNote(host);
  if (detail) note.title = detail;
}
