// What ssh asks the user while it logs in to a host: a password, a key's
// passphrase, a one-time code, or whether to trust a host key it has not
// seen. The daemon or the bridge that runs that ssh sends the question here;
// the answer goes straight back and is kept nowhere (not in the page's
// storage, not in the field once sent). A changed host key is never asked:
// ssh refuses it by itself.
import { h } from "../dom.js";
import { socketUrl } from "../terminal.js";

const path = "/gateway/v1/prompts";
const retryMs = [1000, 2000, 5000, 10000];

const waiting = [];
let shown = null;
let socket = null;
let attempt = 0;

function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

function close() {
  if (!shown) return;
  const { dialog } = shown;
  shown = null;
  if (dialog.open) dialog.close();
  dialog.remove();
  showNext();
}

function answer(prompt, value) {
  send({ type: "answer", id: prompt.id, value });
}

function refuse(prompt) {
  send({ type: "cancel", id: prompt.id });
}

function showNext() {
  if (shown || !waiting.length) return;
  const prompt = waiting.shift();
  const hostKey = prompt.kind === "hostkey";
  const text = h("pre", { id: "ssh-prompt-text", class: "ssh-prompt-text" }, prompt.text.trim());
  const input = hostKey ? null : h("input", {
    id: "ssh-prompt-input", type: "password", autocomplete: "off", spellcheck: "false", "aria-labelledby": "ssh-prompt-text",
  });
  const cancel = h("button", { type: "button", id: "ssh-prompt-cancel", class: "ghost" }, "Cancel");
  const ok = h("button", { type: "submit", id: "ssh-prompt-send" }, hostKey ? "Trust this host" : "Send");
  const form = h("form", { method: "dialog", class: "ssh-prompt-form" },
    text,
    input ? h("div", { class: "row" }, input) : null,
    hostKey ? h("p", { class: "muted small" }, "Check the fingerprint with the host's owner before you trust it. ssh keeps it in your known hosts.") : null,
    h("div", { class: "row actions" }, cancel, ok));
  const dialog = h("dialog", { id: "ssh-prompt", class: "settings ssh-prompt", "data-kind": prompt.kind, "data-host": prompt.host,
    "aria-labelledby": "ssh-prompt-title" },
    h("div", { class: "settings-head" }, h("h1", { id: "ssh-prompt-title" }, `ssh asks, for ${prompt.host}`)),
    form);
  let done = false;
  const finish = (value) => {
    if (done) return;
    done = true;
    if (value === null) refuse(prompt);
    else answer(prompt, value);
    if (input) input.value = "";
    close();
  };
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    finish(hostKey ? "yes" : input.value);
  });
  cancel.addEventListener("click", () => finish(null));
  // Escape is a cancel, as in any dialog.
  dialog.addEventListener("cancel", (e) => {
    e.preventDefault();
    finish(null);
  });
  shown = { prompt, dialog, dismiss: () => { done = true; if (input) input.value = ""; close(); } };
  document.body.append(dialog);
  dialog.showModal();
  (input || ok).focus();
}

function onMessage(event) {
  let m;
  try {
    m = JSON.parse(event.data);
  } catch {
    return;
  }
  // The host list's dots say which host waits for an answer.
  if (m?.type === "prompt" || m?.type === "gone") dispatchEvent(new Event("zembu:ssh-prompts"));
  if (m?.type === "prompt" && typeof m.id === "string" && typeof m.text === "string") {
    if (shown?.prompt.id === m.id || waiting.some((p) => p.id === m.id)) return;
    waiting.push({ id: m.id, host: String(m.host || ""), kind: m.kind, text: m.text });
    showNext();
  } else if (m?.type === "gone" && typeof m.id === "string") {
    const i = waiting.findIndex((p) => p.id === m.id);
    if (i >= 0) waiting.splice(i, 1);
    if (shown?.prompt.id === m.id) shown.dismiss();
  }
}

function connect() {
  const ws = new WebSocket(socketUrl(path));
  socket = ws;
  ws.onopen = () => {
    attempt = 0;
  };
  ws.onmessage = onMessage;
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    // Prompts of the one that went away went with it.
    waiting.length = 0;
    if (shown) shown.dismiss();
    // Whichever of the daemon and the bridge answers next runs the logins.
    setTimeout(connect, retryMs[Math.min(attempt++, retryMs.length - 1)]);
  };
}

export function listenSshPrompts() {
  if (!socket) connect();
}
