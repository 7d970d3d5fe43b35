// Short messages in a corner of the page: said to assistive technology at
// once (role=alert), dismissable, gone by themselves after a while unless
// the pointer or the focus is on them.
import { h } from "./dom.js";

const hideAfterMs = 8000;

function stack() {
  let el = document.getElementById("toasts");
  if (!el) {
    el = h("div", { class: "toasts", id: "toasts" });
    document.body.append(el);
  }
  return el;
}

// text: what to say; returns a function that takes the toast away.
export function showToast(text, { kind = "error" } = {}) {
  const close = h("button", { type: "button", class: "ghost toast-close", "aria-label": "Dismiss" }, "×");
  const toast = h("div", { class: `toast toast-${kind}`, role: "alert" }, h("span", { class: "toast-text" }, text), close);
  let timer = 0;
  const remove = () => {
    clearTimeout(timer);
    toast.remove();
  };
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(remove, hideAfterMs);
  };
  close.addEventListener("click", remove);
  // Someone reading or about to click it keeps it up.
  toast.addEventListener("pointerenter", () => clearTimeout(timer));
  toast.addEventListener("pointerleave", arm);
  toast.addEventListener("focusin", () => clearTimeout(timer));
  toast.addEventListener("focusout", arm);
  stack().append(toast);
  arm();
  return remove;
}

let listening = false;

// The shell's word that a link the page asked it to open could not be opened.
export function listenOpenFailures() {
  if (listening || typeof window === "undefined") return;
  listening = true;
  window.addEventListener("zembu:open-failed", (e) => {
    const { url, error } = e.detail || {};
    const why = error ? `: ${error}` : "";
    showToast(url ? `Could not open ${url}${why}` : `Could not open the link${why}`);
  });
}
