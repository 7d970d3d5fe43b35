// The page's calls, all to its own origin: the embedded server sends "/v1/..."
// to this machine's daemon and "/gateway/..." to the daemon or, when none
// answers, to the bridge.

export const localHost = "local";

// The bridge's own rule for SSH targets: [user@]host[:sshport][#gatewayport].
const targetPattern = /^([A-Za-z0-9._-]+@)?[A-Za-z0-9][A-Za-z0-9._-]*(:[0-9]{1,5})?(#[0-9]{1,5})?$/;

function validPort(text) {
  const n = Number(text);
  return /^[0-9]+$/.test(text) && n >= 1 && n <= 65535;
}

export function targetError(target) {
  if (!target) return "enter a host, such as user@devbox or devbox:2222";
  if (target.startsWith("-") || !targetPattern.test(target)) return "invalid ssh host " + target;
  const hash = target.indexOf("#");
  const beforeHash = hash < 0 ? target : target.slice(0, hash);
  const colon = beforeHash.indexOf(":");
  if (colon >= 0 && !validPort(beforeHash.slice(colon + 1))) return "invalid ssh host " + target;
  if (hash >= 0 && !validPort(target.slice(hash + 1))) return "invalid ssh host " + target;
  return null;
}

// Session names travel in the remote command line: the bridge refuses these.
const forbiddenInSession = /[ \t\n;|&$`]/;
export function sessionNameError(name) {
  if (!name) return "enter a session name";
  if (forbiddenInSession.test(name)) return "invalid muxSession";
  return null;
}

// Pane names as the bridge accepts them: tmux's are looked up by tmux,
// herdr's go on its command line.
export function paneNameError(mux, pane) {
  if (!pane) return "enter a pane";
  const ok = mux === "herdr" ? /^[A-Za-z0-9_.:-]{1,128}$/.test(pane) : pane.length <= 256 && !/['\x00-\x1f\x7f]/.test(pane);
  return ok ? null : "invalid pane";
}

// A daemon's or a login shell's way of saying the multiplexer is not there:
// 422 from /v1/mux/binary, /v1/pty or a new session, or the shell's words.
export function muxMissing(err) {
  return !!err && err.status === 422 && /not installed|not found/i.test(err.message || "");
}
export function muxMissingInOutput(text, mux = "tmux") {
  return new RegExp(`(^|\\W)${mux}: (command )?not found|command not found: ${mux}\\b`).test(text || "");
}

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

async function errorText(response) {
  const body = await response.text();
  try {
    const json = JSON.parse(body);
    if (json && typeof json.error === "string") return json.error;
  } catch {
    // Plain text, shown as it is.
  }
  return body.trim() || `HTTP ${response.status}`;
}

export async function request(path, { method = "GET", body, timeoutMs = 20000 } = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  let response;
  try {
    response = await fetch(path, {
      method,
      cache: "no-store",
      signal: controller.signal,
      headers: body === undefined ? undefined : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (err) {
    throw new ApiError(controller.signal.aborted ? "no answer within " + timeoutMs / 1000 + " s" : err.message, 0);
  } finally {
    clearTimeout(timer);
  }
  if (!response.ok) throw new ApiError(await errorText(response), response.status);
  const text = await response.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError("unexpected answer: " + text.slice(0, 120), response.status);
  }
}

function hostPrefix(host) {
  return host === localHost ? "" : "/gateway/hosts/" + encodeURIComponent(host);
}

export function daemonVersion(host = localHost, timeoutMs = 5000) {
  return request(hostPrefix(host) + "/v1/version", { timeoutMs });
}

export function sessions(host) {
  return request(hostPrefix(host) + "/v1/sessions");
}

// A detached tmux session made by the host's daemon.
export function newSession(host, name) {
  return request(hostPrefix(host) + "/v1/sessions?name=" + encodeURIComponent(name), { method: "POST" });
}

export function muxBinary(host, mux = "tmux") {
  return request(hostPrefix(host) + "/v1/mux/binary?mux=" + encodeURIComponent(mux), { timeoutMs: 20000 });
}

export function forwards() {
  return request("/gateway/v1/hosts/forwards");
}

export function forward(host, ports) {
  return request("/gateway/v1/hosts/forward", { method: "POST", body: { host, ports }, timeoutMs: 35000 });
}

export function unforward(host, port, pid) {
  const body = { host, port };
  if (pid) body.pid = pid;
  return request("/gateway/v1/hosts/unforward", { method: "POST", body, timeoutMs: 20000 });
}

// Whether an ssh host answers, without logging in:
// {state: "reachable" | "unreachable" | "unknown-host" | "unknown", reason}.
export function hostReach(host) {
  return request("/gateway/v1/hosts/reach?host=" + encodeURIComponent(host), { timeoutMs: 15000 });
}

// Makes sure a host's daemon answers, starting the host's own zembu-hook
// when nothing does: {state: "running" | "started" | "missing", version,
// path, log, platform, installable, offer, reason}.
export function startDaemon(host) {
  return request("/gateway/v1/hosts/daemon/start?host=" + encodeURIComponent(host), { method: "POST", timeoutMs: 90000 });
}

// A copy that moves nothing for this long is given up on.
const installStallMs = 120000;

// Installs zembu-hook on a host (the user said yes) and starts it. The
// answer is lines of JSON: progress ({sent, total} to `onProgress`), then
// the outcome, returned: {state: "installed" | "kept", version, previous,
// path, daemon, daemonError}.
export async function installDaemon(host, onProgress = () => {}) {
  const controller = new AbortController();
  let timer = setTimeout(() => controller.abort(), installStallMs);
  const moved = () => {
    clearTimeout(timer);
    timer = setTimeout(() => controller.abort(), installStallMs);
  };
  try {
    let response;
    try {
      response = await fetch("/gateway/v1/hosts/daemon/install?host=" + encodeURIComponent(host) + "&consent=yes", {
        method: "POST", cache: "no-store", signal: controller.signal,
      });
    } catch (err) {
      throw new ApiError(controller.signal.aborted ? "no answer within " + installStallMs / 1000 + " s" : err.message, 0);
    }
    if (!response.ok) throw new ApiError(await errorText(response), response.status);
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let pending = "";
    let outcome = null;
    const take = (line) => {
      if (!line.trim()) return;
      const record = JSON.parse(line);
      if (record.progress) onProgress(record.progress);
      else outcome = record;
    };
    for (;;) {
      let chunk;
      try {
        chunk = await reader.read();
      } catch (err) {
        throw new ApiError(controller.signal.aborted ? "the copy stopped moving" : err.message, 0);
      }
      if (chunk.done) break;
      moved();
      pending += decoder.decode(chunk.value, { stream: true });
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        take(pending.slice(0, nl));
        pending = pending.slice(nl + 1);
      }
    }
    take(pending);
    if (!outcome) throw new ApiError("the install ended without an outcome", 502);
    if (typeof outcome.error === "string") throw new ApiError(outcome.error, 502);
    return outcome;
  } finally {
    clearTimeout(timer);
  }
}

// The Host names of the user's ssh configuration: {aliases: [{name, hostName, user, port}]}.
export function sshAliases() {
  return request("/gateway/v1/hosts/aliases", { timeoutMs: 10000 });
}

export function releaseManifest() {
  return request("/desktop/update/manifest", { timeoutMs: 15000 });
}

// Where a terminal of `session` lives: the daemon serves this machine on
// /v1/pty, the bridge every other host on /gateway/v1/pty.
export function ptyPath({ host, mux, session, pane, cols, rows }) {
  const q = new URLSearchParams();
  if (host !== localHost) q.set("host", host);
  q.set("mux", mux || "tmux");
  if (session) q.set("muxSession", session);
  if (pane) q.set("pane", pane);
  // The size to start at: a terminal drawn once at its size, not redrawn.
  if (cols) q.set("cols", String(cols));
  if (rows) q.set("rows", String(rows));
  return (host === localHost ? "/v1/pty?" : "/gateway/v1/pty?") + q.toString();
}

// tmux servers listed by the daemon are sockets; the default one needs no name.
export function muxForSocket(socket) {
  if (!socket || /\/default$/.test(socket)) return "tmux";
  return "tmux:" + socket;
}
