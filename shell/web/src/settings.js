// Preferences live in local storage under "zembu." keys. Inside the desktop
// window every change is mirrored to the shell, which seeds them back into
// the page at the next launch (the page's origin changes with every launch).

const launchKey = "zembu.desktop.launch";
// Put there by the desktop when settings.json could not be read; shown once, never stored.
const settingsNoticeKey = "zembu.desktop.settingsNotice";

function desktopIpc() {
  if (typeof window === "undefined" || !window.__ZEMBU_DESKTOP__) return null;
  const ipc = window.__ZEMBU_IPC__;
  return ipc && typeof ipc.invoke === "function" ? ipc : null;
}

function mirror(key, value) {
  if (!key.startsWith("zembu.") || key === launchKey || key === settingsNoticeKey) return;
  const ipc = desktopIpc();
  if (!ipc) return;
  try {
    Promise.resolve(ipc.invoke("persist_setting", { key, value })).catch(() => {});
  } catch {
    // The mirror is best effort: the page keeps working on its own storage.
  }
}

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function getSetting(key, fallback = null) {
  const s = storage();
  if (!s) return fallback;
  const v = s.getItem(key);
  return v === null ? fallback : v;
}

export function setSetting(key, value) {
  const s = storage();
  const text = String(value);
  if (s) {
    try {
      s.setItem(key, text);
    } catch {
      return;
    }
  }
  mirror(key, text);
}

export function removeSetting(key) {
  const s = storage();
  if (s) s.removeItem(key);
  mirror(key, null);
}

export function getJson(key, fallback) {
  const raw = getSetting(key);
  if (raw === null) return fallback;
  try {
    return JSON.parse(raw);
  } catch {
    return fallback;
  }
}

export function setJson(key, value) {
  setSetting(key, JSON.stringify(value));
}

export const keys = {
  hosts: "zembu.hosts",
  activeHost: "zembu.activeHost",
  recentSessions: "zembu.recentSessions",
  lastSessionPath: "zembu.desktop.lastSessionPath",
  settingsNotice: settingsNoticeKey,
  theme: "zembu.theme",
  fontSize: "zembu.terminal.fontSize",
  fontFamily: "zembu.terminal.fontFamily",
  renderer: "zembu.terminal.renderer",
  bellNotify: "zembu.terminal.bellNotify",
  tabs: "zembu.tabs",
  sidebarHidden: "zembu.sidebarHidden",
};

export function onDesktop() {
  return typeof window !== "undefined" && !!window.__ZEMBU_DESKTOP__;
}

// The terminal's font size in pixels: its bounds and the size before any choice.
export const fontSizeLimits = { min: 8, max: 40, initial: 14 };

export function clampFontSize(n) {
  return Math.min(fontSizeLimits.max, Math.max(fontSizeLimits.min, n));
}

// The size the user chose, or the initial one when the saved value is out of bounds.
export function fontSize() {
  const n = Number(getSetting(keys.fontSize));
  return n >= fontSizeLimits.min && n <= fontSizeLimits.max ? n : fontSizeLimits.initial;
}
