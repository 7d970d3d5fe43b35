// Several terminals at once, against this machine's daemon and a tmux server
// of the test's own: tabs (keys, titles, drag to reorder, a reload), splits,
// a tmux session's windows as tabs with their panes drawn by the page, the
// sidebar hidden and shown, and pane chips for this machine's sessions.
import { fail, waitFor } from "./fixtures.mjs";

const tabTitles = (page) => page.locator(".tab .tab-title").allTextContents();

async function activeTitle(page) {
  return (await page.locator(".tab.active .tab-title").textContent()) ?? "";
}

// The text of the terminal showing `pane`, or of the focused one.
function viewText(page, pane = null) {
  return page.evaluate((pane) => {
    const views = window.zembuClient.state.allViews();
    const view = pane ? views.find((v) => v.target.pane === pane) : window.zembuClient.view;
    if (!view) return "";
    const buf = view.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? "");
    return lines.join("\n");
  }, pane);
}

async function shows(page, what, pattern, pane = null) {
  await waitFor(what, async () => pattern.test(await viewText(page, pane)), 20000)
    .catch(async () => fail(`${what}: the terminal shows:\n${await viewText(page, pane)}`));
}

async function titlesAre(page, want, what) {
  await waitFor(what, async () => {
    const got = await tabTitles(page);
    return got.length === want.length && want.every((w, i) => got[i].includes(w));
  }, 15000).catch(async () => fail(`${what}: want tabs ${JSON.stringify(want)}, got ${JSON.stringify(await tabTitles(page))}`));
}

export async function tabsAndSplits(page, desktop, tmux, { connected, typeLine, screenshot }) {
  const ours = `li.session[data-session="work"]:has-text("${tmux.name}")`;
  tmux.run("new-session", "-d", "-s", "second", "-x", "100", "-y", "30");
  tmux.run("new-session", "-d", "-s", "third", "-x", "100", "-y", "30");

  await page.goto(desktop.url);
  // This machine's sessions have pane chips too.
  await page.locator(`${ours} .panes .chip:has-text("%")`).first().waitFor({ timeout: 20000 })
    .catch(() => fail("no pane chips for this machine's session"));
  await page.locator(`${ours} button.session-open`).click();
  await connected(page);
  await titlesAre(page, ["work"], "one tab");

  // A new tab offers the host's sessions.
  await page.keyboard.press("Control+Shift+KeyT");
  await page.locator('.tab.active .tab-title:has-text("New tab")').waitFor({ timeout: 10000 });
  await page.locator('.leaf .picker-session[data-session="second"]').first().click();
  await connected(page);
  await typeLine(page, "echo in-$((6*7))-second");
  await shows(page, "the second tab's output", /in-42-second/);
  await titlesAre(page, ["work", "second"], "two tabs");

  // Keys: Ctrl+1 and Ctrl+Tab move between tabs, the address follows.
  await page.keyboard.press("Control+Digit1");
  await waitFor("the first tab", async () => (await activeTitle(page)).includes("work") && page.url().includes("/session/work"), 10000)
    .catch(async () => fail("Ctrl+1 did not show the first tab: " + (await activeTitle(page)) + " " + page.url()));
  if (/in-42-second/.test(await viewText(page))) fail("the first tab shows the second's output");
  await page.keyboard.press("Control+Tab");
  await waitFor("the next tab", async () => (await activeTitle(page)).includes("second"), 10000).catch(() => fail("Ctrl+Tab did not move on"));
  await page.keyboard.press("Control+Shift+Tab");
  await waitFor("the previous tab", async () => (await activeTitle(page)).includes("work"), 10000).catch(() => fail("Ctrl+Shift+Tab did not move back"));

  // The terminal's own title names its tab (tmux passes a pane's title on with set-titles).
  tmux.run("set", "-t", "work", "set-titles", "on");
  tmux.run("set", "-t", "work", "set-titles-string", "T:#T");
  await typeLine(page, "printf '\\033]2;%s\\033\\\\' hello-$((6*7))");
  await titlesAre(page, ["T:hello-42", "second"], "the title set in the terminal");

  // Drag the second tab before the first.
  await page.locator(".tab").nth(1).dragTo(page.locator(".tab").nth(0));
  await titlesAre(page, ["second", "T:hello-42"], "tabs after the drag");

  // A reload brings the tabs back, in their order, and the one the address names.
  await page.reload();
  await connected(page);
  await titlesAre(page, ["second", "T:hello-42"], "tabs after a reload");
  if (!page.url().includes("/session/work") || !(await activeTitle(page)).includes("T:hello-42")) {
    fail("after a reload the active tab is " + (await activeTitle(page)) + " at " + page.url());
  }

  // Splits: a second terminal beside the first, each with its own stream.
  await page.keyboard.press("Control+Shift+KeyD");
  await page.locator('.leaf .picker-session[data-session="third"]').first().click();
  await connected(page);
  await typeLine(page, "echo in-$((6*7))-third");
  await shows(page, "the split's output", /in-42-third/);
  const boxes = await page.locator(".tab-body:not([hidden]) .leaf").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
  if (boxes.length !== 2 || Math.abs(boxes[0].y - boxes[1].y) > 1 || !(boxes[1].x >= boxes[0].x + boxes[0].width - 1))
    fail("the split is not side by side: " + JSON.stringify(boxes));
  await titlesAre(page, ["second", "+1"], "the split tab's title");
  await screenshot(page, "tabs-and-splits");
  // Clicking the other terminal focuses it: the address and the header follow.
  await page.locator(".tab-body:not([hidden]) .leaf").first().click();
  await waitFor("the first split focused", async () => page.url().includes("/session/work"), 10000).catch(() => fail("the click did not focus the other split: " + page.url()));
  if (/in-42-third/.test(await viewText(page))) fail("the focused split shows the other's output");
  // A split down, then closing it leaves the two side by side.
  await page.keyboard.press("Control+Shift+KeyE");
  await page.locator(".tab-body:not([hidden]) .split-column .leaf .picker").waitFor({ timeout: 10000 });
  await page.keyboard.press("Control+Shift+KeyW");
  await waitFor("the split closed", async () => (await page.locator(".tab-body:not([hidden]) .leaf").count()) === 2, 10000)
    .catch(() => fail("Ctrl+Shift+W did not close the split"));

  // The sidebar hides and comes back, and stays as it was after a reload.
  await page.keyboard.press("Control+Shift+KeyB");
  await page.locator(".sidebar").waitFor({ state: "hidden", timeout: 5000 }).catch(() => fail("Ctrl+Shift+B did not hide the sidebar"));
  await page.reload();
  await connected(page);
  if (await page.locator(".sidebar").isVisible()) fail("the hidden sidebar came back after a reload");
  await page.keyboard.press("Control+Shift+KeyB");
  await page.locator(".sidebar").waitFor({ state: "visible", timeout: 5000 }).catch(() => fail("Ctrl+Shift+B did not show the sidebar"));
}

// A tmux session's windows as tabs, its panes drawn by the page, in step
// with tmux as windows and panes come and go.
export async function tmuxWindows(page, desktop, tmux, { connected, screenshot }) {
  const ours = `li.session[data-session="panes"]:has-text("${tmux.name}")`;
  tmux.run("new-session", "-d", "-s", "panes", "-x", "120", "-y", "30");
  tmux.run("split-window", "-h", "-t", "panes:0");
  tmux.run("new-window", "-t", "panes:1");
  const paneId = (t) => tmux.run("display", "-p", "-t", t, "#{pane_id}").trim();
  const left = paneId("panes:0.0");
  const right = paneId("panes:0.1");

  await page.goto(desktop.url);
  await page.locator(`${ours} button.session-tabs`).click();
  await connected(page);
  await waitFor("a tab per window", async () => (await page.locator(".tab").count()) >= 2 &&
    (await tabTitles(page)).some((t) => t.includes("panes 1")), 20000).catch(async () => fail("no tab per window: " + JSON.stringify(await tabTitles(page))));
  // Window 1 is active in tmux, so its tab shows first; window 0 holds the two panes.
  await page.locator('.tab:has-text("panes 0")').click();
  await waitFor("two panes side by side", async () => {
    const b = await page.locator(".tab-body:not([hidden]) .tmux-pane").evaluateAll((els) => els.map((e) => ({ pane: e.dataset.pane, ...e.getBoundingClientRect().toJSON() })));
    return b.length === 2 && b.find((x) => x.pane === right).x > b.find((x) => x.pane === left).x + 10;
  }, 20000).catch(() => fail("the window's panes are not drawn side by side"));
  // The page's pane streams ask tmux for the tab's size, and tmux lays the
  // window out again: keys sent before each view has that size race the
  // shell's redraw.
  const sizes = async () => {
    const want = [left, right].map((p) => tmux.run("display", "-p", "-t", p, "#{pane_width}x#{pane_height}").trim());
    const got = await page.evaluate((ids) => ids.map((id) => {
      const v = window.zembuClient.state.allViews().find((x) => x.target.pane === id);
      return v?.paneSize ? `${v.paneSize.cols}x${v.paneSize.rows}` : null;
    }), [left, right]);
    return JSON.stringify(got) === JSON.stringify(want) ? want.join(" ") : null;
  };
  // Settled: the same sizes on both sides for a second (a font that loads
  // late changes the cells, and with them the size asked for).
  let seen = null;
  let since = 0;
  await waitFor("the panes at tmux's size", async () => {
    const now = await sizes();
    if (now !== seen) {
      seen = now;
      since = Date.now();
    }
    return now !== null && Date.now() - since >= 1000;
  }, 30000).catch(async () => fail("the pane views never settled at tmux's sizes: " + seen));
  // Each pane its own terminal on its own stream.
  tmux.run("send-keys", "-t", right, "echo right-$((6*7))", "Enter");
  tmux.run("send-keys", "-t", left, "echo left-$((6*7))", "Enter");
  await shows(page, "the right pane's output", /right-42/, right);
  await shows(page, "the left pane's output", /left-42/, left);
  if (/right-42/.test(await viewText(page, left))) fail("the left pane shows the right one's output");
  // Typing goes to the pane clicked.
  await page.locator(`.tmux-pane[data-pane="${left}"]`).click();
  await page.locator(`.tmux-pane[data-pane="${left}"] .xterm-helper-textarea`).focus();
  await page.keyboard.type("echo typed-$((6*7))");
  await page.keyboard.press("Enter");
  await shows(page, "typed text in the left pane", /typed-42/, left);
  await screenshot(page, "tmux-windows-as-tabs");

  // tmux splits again: a third pane shows up; a window closes: its tab goes.
  tmux.run("split-window", "-v", "-t", right);
  await waitFor("the third pane", async () => (await page.locator(".tab-body:not([hidden]) .tmux-pane").count()) === 3, 20000)
    .catch(() => fail("a pane tmux added did not show"));
  tmux.run("kill-window", "-t", "panes:1");
  await waitFor("the closed window's tab gone", async () => !(await tabTitles(page)).some((t) => t.includes("panes 1")), 20000)
    .catch(async () => fail("the closed window's tab stayed: " + JSON.stringify(await tabTitles(page))));
  tmux.run("new-window", "-t", "panes:5");
  await waitFor("the new window's tab", async () => (await tabTitles(page)).some((t) => t.includes("panes 5")), 20000)
    .catch(async () => fail("a window tmux added got no tab: " + JSON.stringify(await tabTitles(page))));
}
