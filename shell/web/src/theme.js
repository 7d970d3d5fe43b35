// The page's theme: the user's choice, or the system's when there is none.
import { getSetting, keys, removeSetting, setSetting } from "./settings.js";
import { state } from "./state.js";

function themeSetting() {
  const t = getSetting(keys.theme);
  return t === "light" || t === "dark" ? t : "system";
}

export function effectiveTheme() {
  const t = themeSetting();
  if (t !== "system") return t;
  return matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
}

export function themeLabel() {
  return { system: "Theme: system", light: "Theme: light", dark: "Theme: dark" }[themeSetting()];
}

export function applyTheme() {
  document.documentElement.dataset.theme = effectiveTheme();
  const button = document.getElementById("theme-toggle");
  if (button) button.textContent = themeLabel();
  for (const view of state.allViews()) view.setTheme(effectiveTheme());
}

export function cycleTheme() {
  const next = { system: "light", light: "dark", dark: "system" }[themeSetting()];
  if (next === "system") removeSetting(keys.theme);
  else setSetting(keys.theme, next);
  applyTheme();
}
