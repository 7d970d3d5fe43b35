// The page's frame: the sidebar, the header and the content area the views fill.
import { acceleratorText, actionById } from "./actions.js";
import { h, replace } from "./dom.js";
import { navigate } from "./route.js";
import { getSetting, keys, removeSetting, setSetting } from "./settings.js";
import { state, ui } from "./state.js";
import { cycleTheme, themeLabel } from "./theme.js";

function hint(id) {
  return acceleratorText(actionById(id).accelerator);
}

// on: {addHost(event), openPalette(), showSettings()}
export function buildLayout(on) {
  const root = document.getElementById("app");
  ui.hostList = h("ul", { class: "host-list", id: "host-list", "aria-label": "Hosts" });
  ui.addHostInput = h("input", {
    id: "add-host-target",
    name: "target",
    autocomplete: "off",
    spellcheck: "false",
    placeholder: "user@host:port",
    "aria-label": "SSH host",
    list: "ssh-aliases",
  });
  ui.hostAliases = h("datalist", { id: "ssh-aliases" });
  ui.addHostError = h("p", { class: "error", id: "add-host-error", role: "alert" });
  ui.addHostForm = h(
    "form",
    { class: "add-host", id: "add-host", onsubmit: on.addHost },
    h("label", { for: "add-host-target" }, "Add an SSH host"),
    h("div", { class: "row" }, ui.addHostInput, ui.hostAliases, h("button", { type: "submit", id: "add-host-button" }, "Add")),
    ui.addHostError,
  );
  ui.daemonNote = h("p", { class: "muted small", id: "daemon-status" }, "Looking for this machine's daemon…");
  ui.update = h("div", { class: "update", id: "update-notice", hidden: true });
  ui.sidebar = h(
    "aside",
    { class: "sidebar", "data-desktop-drag": "sidebar" },
    h("div", { class: "brand", "data-sidebar-brand": true }, h("img", { src: "/favicon.svg", alt: "", width: 22, height: 22 }), "Zembu"),
    h("h2", {}, "Hosts"),
    ui.hostList,
    ui.daemonNote,
    ui.addHostForm,
    h("nav", { class: "side-nav" },
      h("a", { href: "/forwards", id: "nav-forwards", onclick: link }, "Port forwards"),
    ),
    h("div", { class: "side-foot" },
      h("button", { type: "button", class: "ghost", id: "theme-toggle", onclick: cycleTheme, title: "Theme" }, themeLabel()),
      h("button", { type: "button", class: "ghost", id: "palette-button", onclick: on.openPalette, title: `Commands (${hint("commandPalette")})` }, "Commands"),
      h("button", { type: "button", class: "ghost", id: "settings-button", onclick: on.showSettings, title: `Settings (${hint("settings")})` }, "Settings"),
    ),
    ui.update,
  );
  ui.title = h("h1", { id: "view-title" }, "Zembu");
  ui.headerTools = h("div", { class: "header-tools" });
  ui.header = h("header", { class: "header", "data-desktop-drag": "header" }, ui.title, ui.headerTools);
  ui.content = h("section", { class: "content", id: "content" });
  ui.tabStrip = h("nav", { class: "tab-strip", id: "tab-strip", role: "tablist", "aria-label": "Terminal tabs", hidden: true });
  // Terminals stay in here while other views show, so they keep running.
  ui.tabArea = h("section", { class: "tab-area", id: "tab-area" });
  ui.main = h("main", { class: "main" }, ui.header, ui.tabStrip, ui.content, ui.tabArea);
  replace(root, ui.sidebar, ui.main);
}

// Why the desktop started from fresh settings this launch, shown once in the sidebar.
export function showSettingsNotice() {
  const text = getSetting(keys.settingsNotice);
  if (!text) return;
  removeSetting(keys.settingsNotice);
  const note = h("p", { class: "notice small", id: "settings-notice", role: "alert" }, text + " ",
    h("button", { type: "button", class: "ghost", onclick: () => note.remove() }, "Dismiss"));
  ui.sidebar.insertBefore(note, ui.daemonNote);
}

// A plain click on a page link moves within the page.
export function link(event) {
  if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
  event.preventDefault();
  navigate(event.currentTarget.getAttribute("href"));
}

export function setHeader(title, ...tools) {
  ui.title.textContent = title;
  replace(ui.headerTools, ...tools);
  document.title = title ? `${title} · Zembu` : "Zembu";
}

// The sidebar hidden or shown, kept across restarts.
export function setSidebarHidden(hidden) {
  document.body.classList.toggle("sidebar-hidden", hidden);
  setSetting(keys.sidebarHidden, hidden ? "1" : "0");
}

export function toggleSidebar() {
  setSidebarHidden(!document.body.classList.contains("sidebar-hidden"));
}

export function restoreSidebar() {
  document.body.classList.toggle("sidebar-hidden", getSetting(keys.sidebarHidden) === "1");
}

export function switchView(name, dispose) {
  if (state.view) state.view.dispose?.();
  state.view = { name, dispose };
  document.body.dataset.view = name;
}
