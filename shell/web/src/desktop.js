// Inside the desktop window: the menus the page describes to the shell, the
// menu commands coming back, and the update notices.
import { actionById, menuDescription } from "./actions.js";
import * as api from "./api.js";
import { h, replace } from "./dom.js";
import { onDesktop } from "./settings.js";
import { ui } from "./state.js";

// The window draws no frame of its own: the title bar with the window
// buttons appears once the page has described its menus.
export function describeMenus() {
  const ipc = onDesktop() ? window.__ZEMBU_IPC__ : null;
  if (!ipc || typeof ipc.invoke !== "function") return;
  Promise.resolve(ipc.invoke("set_app_menu", { spec: menuDescription() })).catch((err) => console.warn("Zembu menus:", err));
}

function newer(a, b) {
  const pa = String(a).split(/[.+-]/).map((x) => parseInt(x, 10) || 0);
  const pb = String(b).split(/[.+-]/).map((x) => parseInt(x, 10) || 0);
  for (let i = 0; i < 3; i++) if ((pa[i] || 0) !== (pb[i] || 0)) return (pa[i] || 0) > (pb[i] || 0);
  return false;
}

// The notice shows the latest word. The release check only offers: once the
// updater itself has spoken (a download, a staged release, a refusal), what
// it said stays; for a copy that a system package manages, the package
// manager is the way to the newer release, not this page.
let updaterSpoke = false;

function notice(state, ...content) {
  ui.update.hidden = false;
  ui.update.dataset.state = state;
  replace(ui.update, ...content);
}

const sentence = (text) => String(text).charAt(0).toUpperCase() + String(text).slice(1) + ".";

export async function checkRelease() {
  const current = window.__ZEMBU_DESKTOP__?.version;
  if (!current) return;
  try {
    const manifest = await api.releaseManifest();
    if (updaterSpoke) return;
    if (manifest && typeof manifest.version === "string" && newer(manifest.version, current)) {
      ui.update.dataset.version = manifest.version;
      notice("offer", `Zembu ${manifest.version} is available (you have ${current}).`);
    }
  } catch {
    // No feed, no notice.
  }
}

function restartToUpdate() {
  Promise.resolve(window.__ZEMBU_IPC__?.invoke("restart_to_update", {}))
    // On success the program is replaced and nothing answers.
    .catch((err) => notice("failed", sentence(String(err?.message ?? err))));
}

// app: the page's handlers, as the actions take them.
export function listenDesktop(app) {
  window.addEventListener("zembu:menu-action", (e) => actionById(e.detail)?.run(app));
  window.addEventListener("zembu:update-progress", (e) => {
    const { version, received, total } = e.detail || {};
    updaterSpoke = true;
    const pct = total ? ` ${Math.floor((100 * received) / total)}%` : "";
    notice("downloading", `Downloading Zembu ${version}…${pct}`);
  });
  window.addEventListener("zembu:update-staged", (e) => {
    updaterSpoke = true;
    notice("staged", `Zembu ${e.detail?.version} is ready. `,
      h("button", { type: "button", id: "restart-to-update", onclick: restartToUpdate }, "Restart to update"));
  });
  window.addEventListener("zembu:update-refused", (e) => {
    const { kind, reason } = e.detail || {};
    if (typeof reason !== "string") return;
    updaterSpoke = true;
    delete ui.update.dataset.version;
    // A system copy is not a failure: it is how this copy gets its updates.
    notice(kind === "system-package" ? "system-package" : "refused", sentence(reason));
  });
}
