// The page's paths: "/" (sessions of a host), "/session/NAME?host=…" (a
// terminal; "&window=N": a tmux window as a tab) and "/forwards". Building
// and parsing are pure; navigate() moves the history and hands the new
// route to the page.
import { localHost } from "./api.js";

export const forwardsPath = "/forwards";

// The sessions of `host`, or of whichever host the page picks.
export function hostPath(host) {
  return "/" + (host ? "?host=" + encodeURIComponent(host) : "");
}

// `window`: one tmux window, its panes drawn by the page.
export function sessionPath({ host, mux, session, pane, window }) {
  const q = new URLSearchParams({ host });
  if (mux && mux !== "tmux") q.set("mux", mux);
  if (pane) q.set("pane", pane);
  else if (Number.isInteger(window)) q.set("window", String(window));
  // No "." in the path: the server would look for a file.
  return "/session/" + encodeURIComponent(session).replace(/\./g, "%2E") + "?" + q.toString();
}

export function parseRoute(path, search) {
  if (path.startsWith("/session/")) {
    const q = new URLSearchParams(search);
    // The desktop's landing page for a host names a chat view the page does
    // not have yet: the host's sessions stand in for it.
    if (q.get("view") === "chat") return { name: "sessions", host: q.get("host") || null };
    let session;
    try {
      session = decodeURIComponent(path.slice("/session/".length).replace(/\/+$/, ""));
    } catch {
      // A path typed or bookmarked by hand that is no valid UTF-8.
      return { name: "sessions", host: q.get("host") || null };
    }
    const r = {
      name: "session",
      host: q.get("host") || localHost,
      mux: q.get("mux") || "tmux",
      session,
      pane: q.get("pane") || "",
    };
    const win = q.get("window");
    if (!r.pane && r.mux.startsWith("tmux") && win !== null && /^[0-9]{1,5}$/.test(win)) r.window = Number(win);
    return r;
  }
  if (path === forwardsPath) return { name: "forwards" };
  return { name: "sessions", host: new URLSearchParams(search).get("host") || null };
}

export function currentRoute() {
  return parseRoute(location.pathname, location.search);
}

let show = () => {};

// `showRoute(route)` puts up the view of a route; the page sets it once.
export function setRouteHandler(showRoute) {
  show = showRoute;
}

export function route() {
  show(currentRoute());
}

export function navigate(path, { replaceState = false } = {}) {
  if (path !== location.pathname + location.search) {
    if (replaceState) history.replaceState(null, "", path);
    else history.pushState(null, "", path);
  }
  route();
}
