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

export async function checkRelease() {
  const current = window.__ZEMBU_DESKTOP__?.version;
  if (!current) return;
  try {
    const manifest = await api.releaseManifest();
    if (manifest && typeof manifest.version === "string" && newer(manifest.version, current)) {
      ui.update.hidden = false;
      ui.update.dataset.version = manifest.version;
      replace(ui.update, `Zembu ${manifest.version} is available (you have ${current}).`);
    }
  } catch {
    // No feed, no notice.
  }
}

// app: the page's handlers, as the actions take them.
export function listenDesktop(app) {
  window.addEventListener("zembu:menu-action", (e) => actionById(e.detail)?.run(app));
  window.addEventListener("zembu:update-progress", (e) => {
    const { version, received, total } = e.detail || {};
    ui.update.hidden = false;
    const pct = total ? ` ${Math.floor((100 * received) / total)}%` : "";
    replace(ui.update, `Downloading Zembu ${version}…${pct}`);
  });
  window.addEventListener("zembu:update-staged", (e) => {
    ui.update.hidden = false;
    replace(ui.update, `Zembu ${e.detail?.version} is ready. `,
      h("button", { type: "button", id: "restart-to-update", onclick: () => window.__ZEMBU_IPC__?.invoke("restart_to_update", {}).catch(() => {}) }, "Restart to update"));
  });
}

