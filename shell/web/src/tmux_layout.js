// A tmux window of the host's listing, read for the page to draw: pure.
import { muxForSocket } from "./api.js";

// The window in the host's listing: {window, session} or a reason it is not there.
export function findWindow(data, { mux, session, window }) {
  for (const server of data?.servers || []) {
    if (muxForSocket(server.socket) !== mux) continue;
    const s = (server.sessions || []).find((x) => x.name === session);
    if (!s) return { gone: "the session ended" };
    const w = (s.windows || []).find((x) => x.index === window);
    return w ? { window: w, session: s } : { gone: "the window closed" };
  }
  return { gone: "the session ended" };
}

// Where each pane sits in its window, in fractions of the window's size.
export function paneBoxes(window) {
  const W = window.width || Math.max(1, ...(window.panes || []).map((p) => (p.left || 0) + (p.width || 1)));
  const H = window.height || Math.max(1, ...(window.panes || []).map((p) => (p.top || 0) + (p.height || 1)));
  return (window.panes || []).map((p) => ({
    id: p.id,
    active: !!p.active,
    left: (p.left || 0) / W,
    top: (p.top || 0) / H,
    width: (p.width || W) / W,
    height: (p.height || H) / H,
  }));
}
