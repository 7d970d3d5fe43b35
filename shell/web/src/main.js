// The web client: hosts, their sessions, terminals, panes and forwards. This
// file wires the views, the actions and the desktop together and starts the page.
import "@xterm/xterm/css/xterm.css";
import "./app.css";
import { actionForKey } from "./actions.js";
import { checkRelease, describeMenus, listenDesktop } from "./desktop.js";
import * as fonts from "./fonts.js";
import { loadHosts } from "./hosts.js";
import { buildLayout, showSettingsNotice } from "./layout.js";
import { openPalette } from "./palette.js";
import { currentRoute, navigate, route, setRouteHandler } from "./route.js";
import { getSetting, keys, onDesktop, setSetting } from "./settings.js";
import { state, ui } from "./state.js";
import { applyTheme, cycleTheme } from "./theme.js";
import { showForwards } from "./views/forwards.js";
import { checkDaemon, onAddHost, renderHosts, setActiveHost, whenHostRemoved } from "./views/host_list.js";
import { openSettings } from "./views/settings.js";
import { showSessions } from "./views/sessions.js";
import { applyTerminalFont, changeFont, showTerminal } from "./views/terminal_page.js";

function showSettings() {
  openSettings({ applyTheme, applyTerminalFont });
}

// What the actions run.
const app = {
  state,
  navigate,
  focusAddHost: () => ui.addHostInput.focus(),
  showSettings,
  openPalette: () => openPalette(app),
  cycleTheme,
  changeFont,
};

function showRoute(r) {
  if (r.name === "session") {
    if (r.host !== state.activeHost) setActiveHost(r.host);
    if (onDesktop()) setSetting(keys.lastSessionPath, location.pathname + location.search + location.hash);
    showTerminal(r);
  } else if (r.name === "forwards") {
    showForwards();
  } else {
    if (r.host) setActiveHost(r.host);
    showSessions();
  }
}

function onKey(event) {
  const action = actionForKey(event);
  if (!action) return;
  event.preventDefault();
  if (action.swallowKey) event.stopPropagation();
  action.run(app);
}

function start() {
  setRouteHandler(showRoute);
  whenHostRemoved(() => {
    if (currentRoute().name === "sessions") showSessions();
  });
  // For automation and benchmarks: the live xterm Terminal and its view.
  window.zembuClient = { terminal: null, view: null, state };
  loadHosts();
  fonts.initFonts();
  fonts.onFontsChange(applyTerminalFont);
  const saved = getSetting(keys.activeHost);
  state.activeHost = saved || null;
  applyTheme();
  matchMedia("(prefers-color-scheme: light)").addEventListener("change", applyTheme);
  buildLayout({ addHost: onAddHost, openPalette: app.openPalette, showSettings });
  showSettingsNotice();
  renderHosts();
  document.addEventListener("keydown", onKey, true);
  window.addEventListener("popstate", route);
  listenDesktop(app);
  describeMenus();
  const r = currentRoute();
  if (r.name === "session") {
    route();
    checkDaemon();
  } else {
    // The host list needs to know about this machine before it picks a host.
    checkDaemon().then(route);
  }
  checkRelease();
}

start();
