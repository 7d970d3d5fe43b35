// The web client: hosts, their sessions, terminals, panes and forwards. This
// file wires the views, the actions and the desktop together and starts the page.
import "@xterm/xterm/css/xterm.css";
import "./app.css";
import { actionForKey } from "./actions.js";
import { checkRelease, describeMenus, listenDesktop } from "./desktop.js";
import * as fonts from "./fonts.js";
import { loadHosts } from "./hosts.js";
import { buildLayout, restoreSidebar, showSettingsNotice, toggleSidebar } from "./layout.js";
import { openPalette } from "./palette.js";
import { currentRoute, navigate, route, sessionPath, setRouteHandler } from "./route.js";
import { getSetting, keys } from "./settings.js";
import { state, ui } from "./state.js";
import { applyTheme, cycleTheme } from "./theme.js";
import { showForwards } from "./views/forwards.js";
import { checkDaemon, checkHosts, offerAliases, onAddHost, renderHosts, setActiveHost, whenHostRemoved } from "./views/host_list.js";
import { openSettings } from "./views/settings.js";
import { showSessions } from "./views/sessions.js";
import { listenSshPrompts } from "./views/ssh_prompts.js";
import * as api from "./api.js";
import {
  allViews, applyTerminalFont, changeFont, closeFocused, cycleTab, hasTabs, initTabs, newTab, selectTab, showTerminal, splitFocused,
} from "./views/terminal_page.js";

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
  newTab,
  closeFocused,
  hasTabs,
  split: splitFocused,
  cycleTab,
  selectTab,
  toggleSidebar,
  canShowTmuxWindows,
  showTmuxWindows,
};

// The focused terminal's tmux session, whose windows can become tabs.
function tmuxSessionShown() {
  const t = state.terminal?.target;
  return t && !t.pane && (t.mux || "tmux").startsWith("tmux") ? t : null;
}

function canShowTmuxWindows() {
  return !!tmuxSessionShown();
}

// The session's active window first; its other windows join as tabs.
async function showTmuxWindows() {
  const t = tmuxSessionShown();
  if (!t) return;
  let index = 0;
  try {
    const data = await api.sessions(t.host);
    for (const server of data?.servers || []) {
      if (api.muxForSocket(server.socket) !== t.mux) continue;
      const s = (server.sessions || []).find((x) => x.name === t.session);
      const w = s?.windows?.find((x) => x.active) ?? s?.windows?.[0];
      if (w) index = w.index;
    }
  } catch {
    // Without a listing the first window is as good a start as any: the tab says why it shows nothing.
  }
  navigate(sessionPath({ host: t.host, mux: t.mux, session: t.session, window: index }));
}

function showRoute(r) {
  if (r.name === "session") {
    if (r.host !== state.activeHost) setActiveHost(r.host);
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
  state.allViews = allViews;
  loadHosts();
  fonts.initFonts();
  fonts.onFontsChange(applyTerminalFont);
  const saved = getSetting(keys.activeHost);
  state.activeHost = saved || null;
  applyTheme();
  matchMedia("(prefers-color-scheme: light)").addEventListener("change", applyTheme);
  buildLayout({ addHost: onAddHost, openPalette: app.openPalette, showSettings });
  restoreSidebar();
  initTabs();
  showSettingsNotice();
  renderHosts();
  document.addEventListener("keydown", onKey, true);
  window.addEventListener("popstate", route);
  listenDesktop(app);
  listenSshPrompts();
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
  checkHosts();
  offerAliases();
}

start();
