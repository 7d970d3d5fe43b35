// Tabs and splits as data: the shapes the page builds and what it keeps
// across a restart, without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as m from "../src/tab_model.js";
import { findWindow, paneBoxes } from "../src/tmux_layout.js";

const a = { host: "local", mux: "tmux", session: "a" };
const b = { host: "devbox", mux: "tmux", session: "b" };
const c = { host: "devbox", mux: "tmux", session: "b", pane: "%3" };

// The layout's shape with targets' session names for leaves.
function shape(layout) {
  if (m.isLeaf(layout)) return layout.target ? layout.target.session + (layout.target.pane ? layout.target.pane : "") : "?";
  return { [layout.dir]: layout.children.map(shape) };
}

test("splitting and closing keep the shape flat where they can", () => {
  const tab = m.newTab(a);
  const l1 = tab.layout.id;
  const l2 = m.newLeaf(b);
  let layout = m.splitLeaf(tab.layout, l1, "row", l2);
  assert.deepEqual(shape(layout), { row: ["a", "b"] });
  // The same direction again: a third column, not a nested split.
  const l3 = m.newLeaf(c);
  layout = m.splitLeaf(layout, l1, "row", l3);
  assert.deepEqual(shape(layout), { row: ["a", "b%3", "b"] });
  // Across: the leaf becomes a split of its own.
  const l4 = m.newLeaf(null);
  layout = m.splitLeaf(layout, l2.id, "column", l4);
  assert.deepEqual(shape(layout), { row: ["a", "b%3", { column: ["b", "?"] }] });
  assert.deepEqual(m.leaves(layout).map((l) => l.id), [l1, l3.id, l2.id, l4.id]);
  // Closing folds a split of one back into its leaf.
  layout = m.removeLeaf(layout, l4.id);
  assert.deepEqual(shape(layout), { row: ["a", "b%3", "b"] });
  layout = m.removeLeaf(m.removeLeaf(layout, l3.id), l2.id);
  assert.deepEqual(shape(layout), "a");
  assert.equal(m.removeLeaf(layout, l1), null);
  // An unknown leaf changes nothing.
  assert.deepEqual(m.splitLeaf(layout, "nope", "row", m.newLeaf(b)), layout);
});

test("targets are found, compared and filled in", () => {
  const t1 = m.newTab(a);
  const t2 = m.newTab(null);
  t2.layout = m.replaceLeafTarget(t2.layout, t2.layout.id, c);
  const tabs = [t1, t2];
  assert.equal(m.findTarget(tabs, { ...c }).tab, t2);
  assert.equal(m.findTarget(tabs, { ...b }), null, "the session is not its pane");
  assert.ok(m.sameTarget({ host: "local", session: "a" }, a), "tmux is the default multiplexer");
  assert.ok(!m.sameTarget(a, null));
  assert.deepEqual(m.moveTab(tabs, 0, 1), [t2, t1]);
  assert.deepEqual(m.moveTab(tabs, 1, 0), [t2, t1]);
  assert.equal(m.moveTab(tabs, 5, 0), tabs);
});

test("tabs read back after a restart, focus and active tab included", () => {
  const t1 = m.newTab(a);
  const t2 = m.newTab(b);
  const leaf = m.newLeaf(c);
  t2.layout = m.splitLeaf(t2.layout, t2.focus, "column", leaf);
  t2.focus = leaf.id;
  const t3 = { id: "x", tmux: { host: "devbox", mux: "tmux", session: "work", window: 2 } };
  const stored = JSON.parse(JSON.stringify(m.storedTabs([t1, t2, t3], t2.id)));
  const back = m.restoreTabs(stored);
  assert.equal(back.tabs.length, 3);
  assert.deepEqual(back.tabs.map((t) => (t.tmux ? t.tmux : shape(t.layout))), ["a", { column: ["b", "b%3"] }, t3.tmux]);
  assert.equal(back.activeId, back.tabs[1].id);
  assert.equal(m.findLeaf(back.tabs[1].layout, back.tabs[1].focus).target.pane, "%3");
  // Ids are made anew, never read from storage.
  assert.notEqual(back.tabs[0].id, t1.id);
});

test("a damaged or hand-edited store never breaks the page", () => {
  const cases = [
    [null, 0],
    ["tabs", 0],
    [{ tabs: "no" }, 0],
    [{ tabs: [null, 1, "x", {}] }, 0],
    // Bad targets are dropped, good ones kept.
    [{ tabs: [{ layout: { target: { host: "bad host", session: "a" } } }, { layout: { target: a } }] }, 1],
    [{ tabs: [{ layout: { target: { host: "local", session: "a;b" } } }] }, 0],
    [{ tabs: [{ layout: { target: { host: "local", session: "a", mux: "screen" } } }] }, 0],
    [{ tabs: [{ layout: { target: { host: "local", session: "a", pane: "%1'" } } }] }, 0],
    [{ tabs: [{ layout: { dir: "diagonal", children: [{ target: a }] } }] }, 0],
    // A split with one good child is that child.
    [{ tabs: [{ layout: { dir: "row", children: [{ target: a }, { target: { host: "-x", session: "b" } }] } }] }, 1],
    [{ tabs: [{ tmux: { host: "local", mux: "tmux", session: "w", window: -1 } }, { tmux: { host: "local", mux: "herdr", session: "w", window: 1 } }] }, 0],
    // Too deep to be ours.
    [{ tabs: [{ layout: { dir: "row", children: [{ dir: "column", children: [{ dir: "row", children: [{ dir: "column", children: [{ dir: "row", children: [{ dir: "column", children: [{ target: a }] }] }] }] }] }] } }] }, 0],
    [{ tabs: Array.from({ length: 50 }, () => ({ layout: { target: a } })), active: 99 }, 30],
  ];
  for (const [stored, n] of cases) {
    const back = m.restoreTabs(stored);
    assert.equal(back.tabs.length, n, JSON.stringify(stored).slice(0, 120));
    if (n) assert.ok(back.tabs.some((t) => t.id === back.activeId));
    else assert.equal(back.activeId, null);
  }
});

test("a tmux window's panes where tmux puts them", () => {
  const window = {
    index: 1, width: 81, height: 24,
    panes: [
      { id: "%1", left: 0, top: 0, width: 40, height: 24, active: false },
      { id: "%2", left: 41, top: 0, width: 40, height: 12, active: true },
      { id: "%3", left: 41, top: 13, width: 40, height: 11 },
    ],
  };
  const boxes = paneBoxes(window);
  assert.deepEqual(boxes.map((x) => x.id), ["%1", "%2", "%3"]);
  assert.equal(boxes[1].left, 41 / 81);
  assert.equal(boxes[2].top, 13 / 24);
  assert.equal(boxes[0].width, 40 / 81);
  assert.ok(boxes[1].active && !boxes[0].active);
  const listing = { servers: [{ socket: "/tmp/tmux-1/default", sessions: [{ name: "w", windows: [window] }] }, { socket: "/tmp/tmux-1/x", error: "dead" }] };
  assert.equal(findWindow(listing, { mux: "tmux", session: "w", window: 1 }).window, window);
  assert.equal(findWindow(listing, { mux: "tmux", session: "w", window: 2 }).gone, "the window closed");
  assert.equal(findWindow(listing, { mux: "tmux", session: "v", window: 1 }).gone, "the session ended");
});
