// Tabs and their splits as plain data, without a browser: what the page keeps
// across a restart and what its views are built from.
//
// A tab: {id, layout, focus}. A layout is a leaf {id, target} (target null
// while the leaf waits for the user to pick a session) or a split
// {dir: "row" | "column", children: [layout, ...]} of two or more.
// A tab may instead follow a tmux window: {id, tmux: {host, mux, session,
// window}} (its panes come from the host's listing, not from here).
import { paneNameError, sessionNameError, targetError, localHost } from "./api.js";

let counter = 0;
export function newId(prefix) {
  counter += 1;
  return `${prefix}${Date.now().toString(36)}${counter}`;
}

export function newLeaf(target = null) {
  return { id: newId("l"), target: target ? cleanTarget(target) : null };
}

export function newTab(target = null) {
  const leaf = newLeaf(target);
  return { id: newId("t"), layout: leaf, focus: leaf.id };
}

export function cleanTarget({ host, mux, session, pane }) {
  const t = { host, mux: mux || "tmux", session };
  if (pane) t.pane = pane;
  return t;
}

export function sameTarget(a, b) {
  return !!a && !!b && a.host === b.host && (a.mux || "tmux") === (b.mux || "tmux") &&
    a.session === b.session && (a.pane || "") === (b.pane || "");
}

export function isLeaf(layout) {
  return !!layout && !layout.dir;
}

export function leaves(layout) {
  if (!layout) return [];
  return isLeaf(layout) ? [layout] : layout.children.flatMap(leaves);
}

export function findLeaf(layout, id) {
  return leaves(layout).find((l) => l.id === id) ?? null;
}

// `leaf` beside the leaf `id`, after it, in direction `dir`: a split of the
// same direction takes one more child instead of nesting.
export function splitLeaf(layout, id, dir, leaf) {
  if (isLeaf(layout)) return layout.id === id ? { dir, children: [layout, leaf] } : layout;
  const at = layout.children.findIndex((c) => isLeaf(c) && c.id === id);
  if (at >= 0 && layout.dir === dir) {
    const children = layout.children.slice();
    children.splice(at + 1, 0, leaf);
    return { ...layout, children };
  }
  return { ...layout, children: layout.children.map((c) => splitLeaf(c, id, dir, leaf)) };
}

// The layout without leaf `id` (null when it was the last); a split left
// with one child becomes that child.
export function removeLeaf(layout, id) {
  if (isLeaf(layout)) return layout.id === id ? null : layout;
  const children = layout.children.map((c) => removeLeaf(c, id)).filter(Boolean);
  if (!children.length) return null;
  if (children.length === 1) return children[0];
  return { ...layout, children };
}

export function replaceLeafTarget(layout, id, target) {
  if (isLeaf(layout)) return layout.id === id ? { ...layout, target: cleanTarget(target) } : layout;
  return { ...layout, children: layout.children.map((c) => replaceLeafTarget(c, id, target)) };
}

// The list with the tab at `from` moved to index `to`.
export function moveTab(tabs, from, to) {
  if (from === to || from < 0 || from >= tabs.length) return tabs;
  const out = tabs.slice();
  const [tab] = out.splice(from, 1);
  out.splice(Math.max(0, Math.min(to, out.length)), 0, tab);
  return out;
}

// The tab and leaf showing `target`, if one does.
export function findTarget(tabs, target) {
  for (const tab of tabs) {
    if (tab.tmux) continue;
    const leaf = leaves(tab.layout).find((l) => sameTarget(l.target, target));
    if (leaf) return { tab, leaf };
  }
  return null;
}

// ---------- kept across restarts ----------

const maxTabs = 30;
const maxLeaves = 8;
const maxDepth = 4;

function validTarget(t) {
  if (!t || typeof t !== "object") return false;
  if (typeof t.host !== "string" || (t.host !== localHost && targetError(t.host))) return false;
  if (typeof t.session !== "string" || sessionNameError(t.session)) return false;
  const mux = t.mux ?? "tmux";
  if (typeof mux !== "string" || !/^(tmux|herdr|tmux:.+)$/.test(mux)) return false;
  if (t.pane !== undefined && (typeof t.pane !== "string" || paneNameError(mux, t.pane))) return false;
  return true;
}

function storedLayout(layout) {
  if (isLeaf(layout)) return layout.target ? { target: cleanTarget(layout.target) } : { target: null };
  return { dir: layout.dir, children: layout.children.map(storedLayout) };
}

// What the page stores: targets and shapes, no ids.
export function storedTabs(tabs, activeId) {
  return {
    tabs: tabs.map((t) => (t.tmux
      ? { tmux: { ...cleanTarget(t.tmux), window: t.tmux.window } }
      : { layout: storedLayout(t.layout), focus: leaves(t.layout).findIndex((l) => l.id === t.focus) })),
    active: Math.max(0, tabs.findIndex((t) => t.id === activeId)),
  };
}

function restoredLayout(stored, depth) {
  if (!stored || typeof stored !== "object" || depth > maxDepth) return null;
  if (!("dir" in stored)) {
    if (stored.target === null) return newLeaf(null);
    return validTarget(stored.target) ? newLeaf(stored.target) : null;
  }
  if (stored.dir !== "row" && stored.dir !== "column" || !Array.isArray(stored.children)) return null;
  const children = stored.children.map((c) => restoredLayout(c, depth + 1)).filter(Boolean);
  if (!children.length) return null;
  return children.length === 1 ? children[0] : { dir: stored.dir, children };
}

function validWindow(w) {
  return Number.isInteger(w) && w >= 0 && w < 100000;
}

// Tabs from what storedTabs wrote, dropping whatever does not read back as
// a valid target (a hand-edited or older store never breaks the page).
export function restoreTabs(stored) {
  const out = { tabs: [], activeId: null };
  if (!stored || typeof stored !== "object" || !Array.isArray(stored.tabs)) return out;
  for (const s of stored.tabs.slice(0, maxTabs)) {
    if (s && s.tmux) {
      const t = s.tmux;
      if (validTarget(t) && !t.pane && (t.mux ?? "tmux").startsWith("tmux") && validWindow(t.window)) {
        out.tabs.push({ id: newId("t"), tmux: { ...cleanTarget(t), window: t.window } });
      }
      continue;
    }
    const layout = restoredLayout(s?.layout, 0);
    if (!layout) continue;
    const all = leaves(layout);
    if (all.length > maxLeaves) continue;
    const focus = all[Number.isInteger(s.focus) && s.focus >= 0 && s.focus < all.length ? s.focus : 0].id;
    out.tabs.push({ id: newId("t"), layout, focus });
  }
  const active = Number.isInteger(stored.active) ? stored.active : 0;
  out.activeId = out.tabs[Math.min(Math.max(active, 0), out.tabs.length - 1)]?.id ?? null;
  return out;
}

export { maxLeaves };
