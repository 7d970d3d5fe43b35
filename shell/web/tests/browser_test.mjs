// The web client in Debian's chromium, against the desktop program started
// headless as `make run` starts it, a real sshd on 127.0.0.1 and real tmux.
//
//   node browser_test.mjs SCENARIO --bin BUILD/bin --out BUILD --modules NODE_MODULES
//
// remote: no daemon on this machine; an SSH host added in the page, a tmux
//   session opened by name, typing, resizing, reload, the pane view, forwards.
//   Then the settings dialog: bundled terminal fonts, font size, imported
//   fonts (refused files, import, reload, removal).
// local: the daemon built beside the desktop; "This machine", its session
//   list and a local terminal.
// hosts: hosts that differ from devbox: one whose login PATH holds the
//   herdr stand-in (its pane view), two without tmux (with and without a
//   daemon of their own).
// attack: web pages trying to drive this user's servers: a page of another
//   site, navigations to relayed paths of the daemon and of the embedded
//   server, and a page served on 127.0.0.1:24544; none may act.
// ends: terminals that cannot come back (link_end_scenario.mjs).
// stalls: a frozen bridge, said and recovered from (link_end_scenario.mjs).
// view: the session view's keys and landing paths (session_view_scenario.mjs).
// tabs: tabs, splits and tmux windows as tabs (tabs_scenario.mjs).
// fidelity: links, find, wide characters, colour, the bell, the renderers,
//   the wheel over tmux and the right-click menu (terminal_fidelity_scenario.mjs).
// daemon: hosts without an answering daemon: one whose login PATH has
//   zembu-hook, started; one with none, offered, installed after the yes
//   (host_daemon_scenario.mjs).
// Exit 77: skipped (the daemon port is held by another program).
import { createServer as createHttpServer } from "node:http";
import { createRequire } from "node:module";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { accepts, binWithout, Child, chromiumArgs, Desktop, fail, freePort, HookDaemon, Sshd, TestFailure, Tmux, waitFor } from "./fixtures.mjs";
import { sshPrompts } from "./prompts_scenario.mjs";
import { sessionView } from "./session_view_scenario.mjs";
import { terminalFidelity } from "./terminal_fidelity_scenario.mjs";
import { linkEnds, linkStalls } from "./link_end_scenario.mjs";
import { tabsAndSplits, tmuxWindows } from "./tabs_scenario.mjs";
import { daemonsOn, hostDaemons } from "./host_daemon_scenario.mjs";

const args = process.argv.slice(2);
const scenario = args[0];
const opt = (name) => {
  const i = args.indexOf(name);
  if (i < 0 || i + 1 >= args.length) fail("missing " + name);
  return args[i + 1];
};
const bin = opt("--bin");
const outDir = opt("--out");
const modules = opt("--modules");
const chromiumPath = "/usr/bin/chromium";
const herdrStandIn = join(dirname(fileURLToPath(import.meta.url)), "../../../tools/herdr_stand_in/herdr");
const daemonPort = 24543;

const require = createRequire(join(modules, "noop.js"));
const { chromium } = require("playwright-core");

const cleanups = [];
function later(fn) {
  cleanups.unshift(fn);
}

async function screenshot(page, name) {
  mkdirSync(join(outDir, "web-screenshots"), { recursive: true });
  await page.screenshot({ path: join(outDir, "web-screenshots", name + ".png") });
}

// The terminal's text, read through xterm's buffer.
function bufferText(page) {
  return page.evaluate(() => {
    const term = window.zembuClient?.terminal;
    if (!term) return "";
    const buf = term.buffer.active;
    const lines = [];
    for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? "");
    return lines.join("\n");
  });
}

async function waitForText(page, what, pattern, limitMs = 20000) {
  return waitFor(what, async () => {
    const text = await bufferText(page);
    const m = text.match(pattern);
    return m ? m : null;
  }, limitMs).catch(async (err) => fail(`${err.message}; the terminal shows:\n${await bufferText(page)}`));
}

async function typeLine(page, line) {
  await page.locator("#terminal .xterm-helper-textarea").focus();
  await page.keyboard.type(line);
  await page.keyboard.press("Enter");
}

async function expectText(locator, want, what) {
  await waitFor(what, async () => ((await locator.textContent()) ?? "").includes(want), 15000).catch(async () =>
    fail(`${what}: want ${JSON.stringify(want)}, got ${JSON.stringify(await locator.textContent())}`));
}

async function connected(page) {
  await waitFor("the terminal to connect", async () =>
    (await page.locator("#terminal-status").getAttribute("data-state")) === "open", 30000).catch(async () =>
    fail("the terminal did not connect: " + (await page.locator("#terminal-status").textContent())));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Colours of a screenshot's pixels, read back through a canvas of a blank page.
async function pixels(page, png, points) {
  const scratch = await page.context().browser().newPage();
  try {
    return await scratch.evaluate(async ({ data, points }) => {
      const img = new Image();
      img.src = "data:image/png;base64," + data;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.width;
      canvas.height = img.height;
      const g = canvas.getContext("2d");
      g.drawImage(img, 0, 0);
      return points.map(([x, y]) => Array.from(g.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3)));
    }, { data: png.toString("base64"), points });
  } finally {
    await scratch.close();
  }
}

// The terminal's edges (its padding, where a black band once showed) and
// corners carry the terminal theme's background and the page's theme agrees.
async function checkTerminalTheme(page, want, name) {
  await waitFor(`the ${want} terminal`, async () => {
    const { theme, background } = await page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      background: window.zembuClient.terminal.options.theme.background,
    }));
    if (theme !== want) return false;
    const rgb = [1, 3, 5].map((i) => parseInt(background.slice(i, i + 2), 16));
    const b = await page.locator("#terminal").boundingBox();
    const png = await page.screenshot();
    const points = [[b.x + 1, b.y + 1], [b.x + b.width / 2, b.y + 1], [b.x + 2, b.y + b.height / 2],
      [b.x + 2, b.y + b.height - 2], [b.x + b.width - 20, b.y + 2]];
    const got = await pixels(page, png, points);
    const off = got.map((c, i) => ({ at: points[i], c })).filter(({ c }) => c.some((v, k) => Math.abs(v - rgb[k]) > 3));
    if (off.length) throw new Error(`want ${background} at the edges, got ` + off.map(({ at, c }) => `${at.map(Math.round)}: rgb(${c})`).join(", "));
    return true;
  }, 10000).catch((err) => fail(`${name}: ${err.message}`));
  await screenshot(page, name);
}

// Each control can be scrolled to and clicked, whole, inside the window.
async function reachable(page, selectors, what) {
  const view = page.viewportSize();
  for (const [selector, whole] of selectors) {
    const el = page.locator(selector).first();
    await el.scrollIntoViewIfNeeded({ timeout: 5000 }).catch(() => fail(`${what}: ${selector} cannot be scrolled to`));
    await el.click({ trial: true, timeout: 5000 }).catch((err) => fail(`${what}: ${selector} cannot be clicked: ${err.message.split("\n")[0]}`));
    const b = await el.boundingBox();
    const inside = (lo, size, max) => lo >= -0.5 && lo + size <= max + 0.5;
    if (!b || !inside(b.x, b.width, view.width) || (whole && !inside(b.y, b.height, view.height))) {
      fail(`${what}: ${selector} is cut off: ${JSON.stringify(b)} in ${view.width}x${view.height}`);
    }
  }
}

// Nothing wider than its box: no sideways scrolling anywhere.
async function noSideways(page, what) {
  const over = await page.evaluate(() => {
    const bad = [];
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) bad.push(`the page: ${root.scrollWidth} > ${root.clientWidth}`);
    for (const el of document.querySelectorAll(".sidebar, .main, .header, .content, .card, .palette, .listing")) {
      if (el.scrollWidth > el.clientWidth + 1) bad.push(`.${el.className.split(" ").join(".")}: ${el.scrollWidth} > ${el.clientWidth}`);
    }
    return bad;
  });
  if (over.length) fail(`${what} overflows sideways: ${over.join("; ")}`);
}

// A daemon that starts after the page (as the desktop starts one anew after
// it ended) shows up as "This machine" without a reload.
async function daemonComesBack(page, desktop) {
  await page.goto(desktop.url);
  await expectText(page.locator("#daemon-status"), "No daemon on this machine", "the daemon note");
  const hook = new Child("zembu-hook", join(bin, "zembu-hook"), ["serve"], { env: desktop.childEnv });
  later(async () => {
    const { code, signal } = await hook.stop("SIGTERM");
    if (hook.unexpected || code !== 0) fail(`zembu-hook ended with code ${code} signal ${signal}: ` + hook.stderr.slice(-2000));
  });
  await page.locator('.host[data-host="local"]').waitFor({ timeout: 20000 });
  await expectText(page.locator("#daemon-status"), "This machine's daemon", "the daemon note once it is back");
}

async function remote(page, desktop, tmux) {
  const t0 = Date.now();
  await page.goto(desktop.url);
  await page.locator("#welcome").waitFor();
  await expectText(page.locator("#daemon-status"), "No daemon on this machine", "the daemon note");
  await screenshot(page, "1-welcome");

  // The bridge's rule for targets, in the page.
  await page.fill("#add-host-target", "bad host");
  await page.press("#add-host-target", "Enter");
  await expectText(page.locator("#add-host-error"), "invalid ssh host bad host", "refused target");
  await page.fill("#add-host-target", "devbox:22#1");
  await page.press("#add-host-target", "Enter");
  await page.locator('.host[data-host="devbox:22#1"]').waitFor();
  // No daemon answers there: the bridge's own error, shown as it is.
  await expectText(page.locator("#listing-error"), "No host daemon answered on devbox:22#1", "listing error");
  await page.click('button[aria-label="Remove devbox:22#1"]');

  await page.fill("#add-host-target", "devbox");
  await page.click("#add-host-button");
  await page.locator('.host.active[data-host="devbox"]').waitFor();
  await page.locator("#listing-error").waitFor({ timeout: 30000 });
  await screenshot(page, "2-host-sessions");

  // A name the bridge refuses never leaves the page.
  await page.fill("#session-name", "a;b");
  await page.press("#session-name", "Enter");
  await expectText(page.locator("#open-session-error"), "invalid muxSession", "refused session name");

  await page.fill("#session-name", "work");
  await page.fill("#session-server", tmux.name);
  await page.click("#open-session-button");
  await connected(page);
  const path = new URL(page.url()).pathname + new URL(page.url()).search;
  if (!path.startsWith("/session/work?host=devbox")) fail("unexpected session address " + path);

  const mark = Math.random().toString(36).slice(2, 8);
  await typeLine(page, `export ZMARK=${mark}; echo out-$((6*7))-$ZMARK`);
  await waitForText(page, "the command's output", new RegExp(`^out-42-${mark}`, "m"));
  console.log(`first output after ${Date.now() - t0} ms`);
  await screenshot(page, "3-terminal");

  // The remote side follows the page's size.
  for (const size of [{ width: 1280, height: 800 }, { width: 760, height: 560 }]) {
    await page.setViewportSize(size);
    const cols = await waitFor("the terminal to fit", async () => {
      const c = await page.evaluate(() => window.zembuClient.terminal.cols);
      await new Promise((r) => setTimeout(r, 300));
      const again = await page.evaluate(() => window.zembuClient.terminal.cols);
      return c === again ? c : null;
    });
    const tag = Math.random().toString(36).slice(2, 6);
    await typeLine(page, `echo cols-${tag}=$(tput cols)`);
    const m = await waitForText(page, "tput cols", new RegExp(`^cols-${tag}=(\\d+)`, "m"));
    if (Number(m[1]) !== cols) fail(`tput cols says ${m[1]}, the page's terminal has ${cols} columns`);
  }

  // A dropped terminal says why and comes back by itself.
  tmux.run("detach-client", "-s", "work");
  await waitFor("the close reason", async () =>
    /^Disconnected: .+\. Reconnecting in \d+ s$/.test(await page.locator("#terminal-status").textContent()), 15000, 20)
    .catch(async () => fail("no close reason shown: " + (await page.locator("#terminal-status").textContent())));
  await connected(page);
  await typeLine(page, "echo again-$ZMARK");
  await waitForText(page, "the same shell after a reconnect", new RegExp(`^again-${mark}`, "m"));

  // A reload comes back to the same shell.
  await page.reload();
  await connected(page);
  await typeLine(page, "echo back-$ZMARK");
  await waitForText(page, "the same shell after reload", new RegExp(`^back-${mark}`, "m"));
  await page.setViewportSize({ width: 1280, height: 800 });

  // Pane view: a second pane, switched to on the same connection. Its
  // output is told from the command line by the sum, not by starting a row:
  // the view joins a row tmux marks wrapped to the next, and tmux marks so a
  // command line that exactly fills the pane (the prompt holds the
  // checkout's path, so whether one does depends on where that is).
  tmux.run("split-window", "-d", "-t", "work");
  const panes = tmux.run("list-panes", "-t", "work", "-F", "#{pane_id}").trim().split("\n");
  if (panes.length !== 2) fail("expected two panes, got " + panes.join(","));
  tmux.run("send-keys", "-t", panes[1], `echo second-pane-$((6*7))-${mark}`, "Enter");
  await page.goto(desktop.url + `session/work?host=devbox&mux=tmux%3A${tmux.name}&pane=${encodeURIComponent(panes[0])}`);
  await connected(page);
  await waitForText(page, "the first pane's replay", new RegExp(`back-${mark}`));
  const sockets = await page.evaluate(() => performance.getEntriesByType("resource").length);
  await page.fill("#pane-select", panes[1]);
  await page.click("#pane-switch");
  await waitForText(page, "the second pane", new RegExp(`second-pane-42-${mark}`));
  if (!page.url().includes(encodeURIComponent(panes[1]))) fail("the address does not name the shown pane: " + page.url());
  await typeLine(page, `echo typed-in-second-$((6*7))-${mark}`);
  await waitForText(page, "input in the second pane", new RegExp(`typed-in-second-42-${mark}`));
  const shown = tmux.run("capture-pane", "-p", "-t", panes[1]);
  if (!shown.includes(`typed-in-second-42-${mark}`)) fail("the keys did not reach the second pane:\n" + shown);
  void sockets;
  await screenshot(page, "4-pane");

  // Forwards: add one, see it listed, remove it; the bridge's errors as they are.
  const port = await freePort();
  await page.goto(desktop.url + "forwards");
  await page.selectOption("#forward-host", "devbox");
  await page.fill("#forward-ports", "0");
  await page.click("#add-forward-button");
  await expectText(page.locator("#forward-error"), "invalid port 0", "the bridge's port error");
  await page.fill("#forward-ports", String(port));
  await page.click("#add-forward-button");
  const row = page.locator(`#forward-list tr[data-port="${port}"]`);
  await row.waitFor({ timeout: 30000 }).catch(async () => fail("no forward row; error: " + (await page.locator("#forward-error").textContent())));
  if (!(await accepts(port))) fail(`127.0.0.1:${port} does not accept connections while forwarded`);
  await screenshot(page, "5-forwards");
  await row.locator("button.remove-forward").click();
  await row.waitFor({ state: "detached", timeout: 20000 });
  if (await accepts(port)) fail(`127.0.0.1:${port} still accepts connections after the forward was removed`);

  // Theme and settings survive a reload; the command palette works from the keyboard.
  await page.goto(desktop.url);
  const before = await page.evaluate(() => document.documentElement.dataset.theme);
  await page.keyboard.press("Control+Shift+P");
  await page.locator("#palette-input").waitFor();
  await page.keyboard.type("switch theme");
  await page.keyboard.press("Enter");
  const after = await page.evaluate(() => document.documentElement.dataset.theme);
  if (after === before) fail("the palette did not switch the theme");
  await page.reload();
  await page.locator('.host.active[data-host="devbox"]').waitFor();
  if ((await page.evaluate(() => document.documentElement.dataset.theme)) !== after) fail("the theme did not survive a reload");
  await screenshot(page, "6-sessions-" + after);

  // The terminal in every theme, switched live: light, dark, then the
  // system's (dark, then light).
  if (after !== "light") fail("the first switch from a dark system theme should give light, gave " + after);
  await page.goto(desktop.url + `session/work?host=devbox&mux=tmux%3A${tmux.name}`);
  await connected(page);
  await typeLine(page, "clear");
  await checkTerminalTheme(page, "light", "7-terminal-light");
  await page.click("#theme-toggle");
  await checkTerminalTheme(page, "dark", "7-terminal-dark");
  await page.click("#theme-toggle");
  await expectText(page.locator("#theme-toggle"), "Theme: system", "the theme button");
  await checkTerminalTheme(page, "dark", "7-terminal-system-dark");
  await page.emulateMedia({ colorScheme: "light" });
  await checkTerminalTheme(page, "light", "7-terminal-system-light");
  await page.emulateMedia({ colorScheme: "dark" });
}

// 200% zoom: the layout of a window half as wide and high in CSS pixels.
async function zoomed(browser, page, desktop, tmux) {
  const context = await browser.newContext({
    viewport: { width: 640, height: 400 }, deviceScaleFactor: 2, colorScheme: "dark",
    storageState: await page.context().storageState(),
  });
  try {
    const zp = await context.newPage();
    const errors = [];
    zp.on("pageerror", (e) => errors.push(e.message));
    await zp.goto(desktop.url);
    const ours = `#session-listing li.session[data-session="work"]:has-text("${tmux.name}") button.session-open`;
    await zp.locator(ours).waitFor({ timeout: 20000 });
    await noSideways(zp, "the sessions view");
    await reachable(zp, [
      ['.host[data-host="local"]', true], ["#add-host-target", true], ["#add-host-button", true], ["#nav-forwards", true],
      ["#theme-toggle", true], ["#palette-button", true], ["#session-mux", true], ["#session-name", true],
      ["#session-pane", true], ["#open-session-button", true], ["#new-session-button", true], ["#refresh-sessions", true], [ours, true],
    ], "the sessions view at 200%");
    await zp.evaluate(() => document.querySelectorAll(".sidebar, .content").forEach((el) => el.scrollTo(0, 0)));
    await screenshot(zp, "zoom-1-sessions");

    await zp.locator(ours).click();
    await connected(zp);
    await noSideways(zp, "the terminal view");
    await reachable(zp, [["#back-to-sessions", true], ["#terminal-status", true], ["#terminal", false], ["#palette-button", true]],
      "the terminal view at 200%");
    const size = await zp.evaluate(() => ({ cols: window.zembuClient.terminal.cols, rows: window.zembuClient.terminal.rows }));
    const box = await zp.locator("#terminal").boundingBox();
    if (size.cols < 60 || size.rows < 10) fail(`the terminal at 200% is ${size.cols}x${size.rows}, too small to use`);
    if (box.y + box.height > 400.5 || box.x + box.width > 640.5) fail("the terminal at 200% is cut off: " + JSON.stringify(box));
    const mark = Math.random().toString(36).slice(2, 8);
    await typeLine(zp, `echo zoom-$((6*7))-${mark}`);
    await waitForText(zp, "output at 200%", new RegExp(`^zoom-42-${mark}`, "m"));
    await screenshot(zp, "zoom-2-terminal");

    await zp.keyboard.press("Control+Shift+P");
    await zp.locator("#palette-input").waitFor();
    await noSideways(zp, "the command list");
    await reachable(zp, [["#palette-input", true], ["#palette-list li:first-child", true], ["#palette-list li:last-child", true]],
      "the command list at 200%");
    await zp.locator("#palette-list li:first-child").scrollIntoViewIfNeeded();
    await screenshot(zp, "zoom-3-commands");
    await zp.keyboard.press("Escape");
    if (errors.length) fail("the page threw at 200%: " + errors.join("; "));
  } finally {
    await context.close();
  }
}

// Hosts that differ from devbox: no tmux at all, and herdr's panes.
// What the page knows of hosts before any login: names nothing resolves are
// refused, each host's dot says whether an ssh server answers there, and the
// user's ssh configuration's Host names are offered.
async function hostChecks(page, desktop, sshd) {
  await page.goto(desktop.url);
  await page.locator("#welcome").waitFor();
  const offered = await waitFor("the ssh configuration's names", async () => {
    const names = await page.locator("#ssh-aliases option").evaluateAll((els) => els.map((e) => e.value));
    return names.length ? names : null;
  }, 15000).catch(() => fail("no Host names offered"));
  if (JSON.stringify(offered) !== JSON.stringify(["alpha", "beta", "devbox"])) fail("offered names: " + JSON.stringify(offered));

  await page.fill("#add-host-target", "nosuch.invalid");
  await page.click("#add-host-button");
  await expectText(page.locator("#add-host-error"), "Could not resolve hostname nowhere..invalid", "the unknown host's refusal");
  if (await page.locator('.host[data-host="nosuch.invalid"]').count()) fail("an unknown host was saved");
  if ((await page.inputValue("#add-host-target")) !== "nosuch.invalid") fail("the refused name was not kept for editing");

  // One host whose sshd answers, one on a port where nothing listens.
  const closed = await freePort();
  if (closed === sshd.port) fail("the closed port is the sshd's");
  for (const [target, want] of [["devbox", "reachable"], [`devbox:${closed}`, "unreachable"]]) {
    await page.fill("#add-host-target", target);
    await page.click("#add-host-button");
    await page.locator(`.host[data-host="${target}"] .dot[data-reach="${want}"]`).waitFor({ timeout: 20000 })
      .catch(async () => fail(`${target}'s dot: ` + (await page.locator(`.host[data-host="${target}"] .dot`).getAttribute("data-reach"))));
  }
  const why = await page.locator(`.host[data-host="devbox:${closed}"] .dot`).getAttribute("title");
  if (!/^unreachable: .*refused/i.test(why)) fail("the unreachable dot says " + why);
  await screenshot(page, "hosts-0-dots");
  for (const target of ["devbox", `devbox:${closed}`]) await page.click(`button[aria-label="Remove ${target}"]`);
}

async function hosts(page, desktop, { herdrDir, hookPort, sshd }) {
  await hostChecks(page, desktop, sshd);
  await page.goto(desktop.url);
  await page.locator("#welcome").waitFor();

  // Where a daemon answers, it says tmux is missing; where none does, the
  // login shell says so when the terminal opens. Either way the page says
  // it in words and stops knocking.
  for (const target of [`notmux#${hookPort}`, "notmux"]) {
    await page.fill("#add-host-target", target);
    await page.click("#add-host-button");
    await page.locator(`.host.active[data-host="${target}"]`).waitFor();
    const want = `tmux is not installed on ${target}. Sessions there need tmux`;
    if (target.includes("#")) {
      await expectText(page.locator("#mux-missing"), want, "the sessions view's note");
      await screenshot(page, "hosts-1-no-tmux");
    }
    await page.fill("#session-name", "work");
    await page.click("#open-session-button");
    await page.locator("#terminal").waitFor();
    await expectText(page.locator("#mux-missing"), want, `the terminal view's note for ${target}`);
    const status = page.locator("#terminal-status");
    await expectText(status, `tmux is not installed on ${target}`, "the terminal's status");
    await sleep(1500);
    if (!(await status.textContent()).startsWith("tmux is not installed")) fail("the page went on reconnecting: " + (await status.textContent()));
    if (!target.includes("#")) await screenshot(page, "hosts-2-no-tmux-terminal");
  }

  // herdr: a pane of a session, opened by name, at the page's size.
  await page.fill("#add-host-target", "herdrbox");
  await page.click("#add-host-button");
  await page.locator('.host.active[data-host="herdrbox"]').waitFor();
  await page.selectOption("#session-mux", "herdr");
  await page.fill("#session-name", "work");
  await page.fill("#session-pane", "a/b");
  await page.click("#open-session-button");
  await expectText(page.locator("#open-session-error"), "invalid pane", "a pane name herdr refuses");
  await page.fill("#session-pane", "p1");
  await page.click("#open-session-button");
  await connected(page);
  const url = new URL(page.url());
  if (url.pathname + url.search !== "/session/work?host=herdrbox&mux=herdr&pane=p1") fail("unexpected pane address " + page.url());
  await waitForText(page, "the first pane", /^pane-one-ready/m);
  // Started at the size the page had then (the page may fit again once its
  // fonts are in), and from then on following it, as a plain terminal does.
  const args = JSON.parse(readFileSync(join(herdrDir, "herdr-args"), "utf8"));
  const head = ["--session", "work", "terminal", "session", "control", "p1", "--takeover", "--cols"];
  if (JSON.stringify(args.slice(0, 8)) !== JSON.stringify(head) || args[9] !== "--rows" || !(args[8] > 40 && args[10] > 10)) {
    fail(`herdr ran with ${JSON.stringify(args)}`);
  }
  for (const size of [null, { width: 900, height: 600 }]) {
    if (size) await page.setViewportSize(size);
    const dims = await waitFor("the terminal to fit", async () => {
      const d = await page.evaluate(() => `${window.zembuClient.terminal.rows} ${window.zembuClient.terminal.cols}`);
      await sleep(300);
      return d === (await page.evaluate(() => `${window.zembuClient.terminal.rows} ${window.zembuClient.terminal.cols}`)) ? d : null;
    });
    const tag = Math.random().toString(36).slice(2, 6);
    await typeLine(page, `echo size-${tag}=$(stty size)`);
    const m = await waitForText(page, "stty size", new RegExp(`^size-${tag}=(\\d+ \\d+)`, "m"));
    if (m[1] !== dims) fail(`the herdr pane is ${m[1]} (rows cols), the page's terminal ${dims}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await screenshot(page, "hosts-3-herdr-pane");

  // Another pane in the same view: the address follows, the screen is the new pane's.
  await page.evaluate(() => (window.zembuFirstView = window.zembuClient.view));
  await page.fill("#pane-select", "w1:p2");
  await page.click("#pane-switch");
  await waitForText(page, "the second pane", /^pane-two-ready/m);
  if (!(await page.evaluate(() => window.zembuFirstView === window.zembuClient.view))) fail("switching panes left the view");
  if (!page.url().includes("pane=w1%3Ap2")) fail("the address does not name the shown pane: " + page.url());
  if ((await bufferText(page)).includes("pane-one-ready")) fail("the first pane's screen is still shown");
  await connected(page);
  await typeLine(page, "bye");
  await waitForText(page, "the second pane's answer", /^p2 got bye/m);

  // herdr's close notice, in the terminal and the status; no reconnecting.
  await waitForText(page, "herdr's close notice", /^herdr: pane w1:p2 exited with status 3/m);
  await expectText(page.locator("#terminal-status"), "Pane closed: pane w1:p2 exited with status 3", "the closed pane's status");
  const calls = () => readFileSync(join(herdrDir, "herdr-calls"), "utf8").trim().split("\n").length;
  const before = calls();
  await sleep(1500);
  if (calls() !== before) fail("the page reopened a pane that herdr closed");
  if (await page.locator("#reconnect").isHidden()) fail("no way to reconnect by hand after the pane closed");
  await screenshot(page, "hosts-4-herdr-closed");

  // A pane herdr does not have: its own words, once.
  await page.fill("#pane-select", "nope");
  await page.click("#pane-switch");
  await expectText(page.locator("#terminal-status"), "Pane closed: herdr: no pane nope in session work", "the missing pane's status");
  await waitForText(page, "herdr's refusal", /^herdr: no pane nope in session work/m);
  // A name herdr refuses never leaves the page.
  const count = calls();
  await page.fill("#pane-select", "a b");
  await page.click("#pane-switch");
  await sleep(500);
  if (calls() !== count || !page.url().includes("pane=nope")) fail("an invalid pane name was sent");
}

// What the terminal draws with: xterm's option and the faces the page loaded.
function terminalFont(page) {
  return page.evaluate(async () => {
    const term = window.zembuClient?.terminal;
    if (!term) return null;
    const family = term.options.fontFamily;
    const first = /^"((?:[^"\\]|\\.)*)"/.exec(family)?.[1].replace(/\\(.)/g, "$1") ?? family;
    await document.fonts.ready;
    const loaded = [...document.fonts].some((f) => f.family.replace(/^"|"$/g, "") === first && f.status === "loaded");
    return { family, first, size: term.options.fontSize, loaded, check: document.fonts.check(`${term.options.fontSize}px "${first}"`) };
  });
}

async function expectTerminalFont(page, family, what) {
  await waitFor(what, async () => {
    const f = await terminalFont(page);
    return f && f.first === family && f.loaded && f.check;
  }, 15000).catch(async () => fail(`${what}: want ${family} loaded, the terminal has ${JSON.stringify(await terminalFont(page))}`));
}

async function importedFamilies(page) {
  return page.locator("#imported-font-list li[data-family]").evaluateAll((items) => items.map((li) => li.dataset.family));
}

async function settingsAndFonts(page, desktop, tmux) {
  const session = desktop.url + `session/work?host=devbox&mux=tmux%3A${tmux.name}`;
  await page.goto(session);
  await connected(page);
  await expectTerminalFont(page, "JetBrains Mono", "the default terminal font");
  await typeLine(page, "echo fonts-$((6*7))");
  await waitForText(page, "output in the default font", /^fonts-42/m);
  const size = await page.evaluate(() => window.zembuClient.terminal.options.fontSize);

  // The dialog from the keyboard (command list), the sidebar and the desktop's menu.
  await page.keyboard.press("Control+Shift+P");
  await page.keyboard.type("settings");
  await page.keyboard.press("Enter");
  await page.locator("#settings").waitFor();
  if ((await page.evaluate(() => document.activeElement?.id)) !== "settings-theme") fail("the settings dialog did not take the focus");
  await page.keyboard.press("Escape");
  await page.locator("#settings").waitFor({ state: "detached" });
  await page.click("#settings-button");
  await page.keyboard.press("Escape");
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("zembu:menu-action", { detail: "settings" })));
  await page.locator("#settings").waitFor();

  // A bundled font and a size apply to the open terminal at once and stay.
  await page.selectOption("#settings-font-family", "IBM Plex Mono");
  await expectTerminalFont(page, "IBM Plex Mono", "the chosen bundled font");
  await page.fill("#settings-font-size", String(size + 2));
  await page.press("#settings-font-size", "Enter");
  await waitFor("the new font size", async () => (await terminalFont(page)).size === size + 2);
  await waitForText(page, "the output redrawn in the new font", /^fonts-42/m);
  await screenshot(page, "7-settings");

  // Files that are no fonts are refused and not kept.
  const refused = [
    [{ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("plain text") }, "notes.txt is not a font file: choose a .ttf, .otf, .woff, .woff2 file."],
    [{ name: "broken.ttf", mimeType: "font/ttf", buffer: Buffer.from("no font here, only text") }, "broken.ttf could not be loaded as a font, so it was not imported: "],
    [{ name: "empty.woff2", mimeType: "font/woff2", buffer: Buffer.alloc(0) }, "empty.woff2 is empty."],
  ];
  for (const [file, message] of refused) {
    await page.setInputFiles("#font-file", file);
    await page.click("#font-import");
    await expectText(page.locator("#font-error"), message, "refused " + file.name);
    if ((await importedFamilies(page)).length) fail(file.name + " was kept");
  }

  // A real font file, named after the file, loaded and used.
  const fontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  await page.setInputFiles("#font-file", fontFile);
  if ((await page.inputValue("#font-name")) !== "DejaVuSansMono") fail("the font name is not taken from the file name: " + (await page.inputValue("#font-name")));
  await page.fill("#font-name", "Imported Test Mono");
  await page.click("#font-import");
  await expectText(page.locator("#font-status"), "Imported Imported Test Mono", "the import");
  if ((await page.textContent("#font-error")) !== "") fail("an error after a good import: " + (await page.textContent("#font-error")));
  await page.selectOption("#settings-font-family", "Imported Test Mono");
  await expectTerminalFont(page, "Imported Test Mono", "the imported font in the terminal");
  await page.keyboard.press("Escape");

  // After a reload the font is listed, loaded and the terminal's again.
  await page.reload();
  await connected(page);
  await expectTerminalFont(page, "Imported Test Mono", "the imported font after a reload");
  if ((await terminalFont(page)).size !== size + 2) fail("the font size did not survive a reload");
  // The cells measured in the loaded font are the size the remote side gets.
  const cols = await waitFor("the terminal to settle", async () => {
    const c = await page.evaluate(() => window.zembuClient.terminal.cols);
    await new Promise((r) => setTimeout(r, 300));
    return c === (await page.evaluate(() => window.zembuClient.terminal.cols)) ? c : null;
  });
  await typeLine(page, "echo fcols=$(tput cols)");
  const m = await waitForText(page, "tput cols in the imported font", /^fcols=(\d+)/m);
  if (Number(m[1]) !== cols) fail(`tput cols says ${m[1]}, the terminal in the imported font has ${cols} columns`);
  await page.keyboard.press("Control+,");
  await page.locator('#imported-font-list li[data-family="Imported Test Mono"]').waitFor();

  // Removed: gone from the list and the page, and the terminal back on the default.
  await page.click('button[aria-label="Remove the font Imported Test Mono"]');
  await expectText(page.locator("#font-status"), "Removed Imported Test Mono.", "the removal");
  await expectTerminalFont(page, "JetBrains Mono", "the default after the removal");
  if (await page.evaluate(() => [...document.fonts].some((f) => f.family === "Imported Test Mono"))) fail("the removed font is still loaded");
  await page.reload();
  await connected(page);
  await page.keyboard.press("Control+,");
  await expectText(page.locator("#imported-font-list"), "No imported fonts.", "the list after the removal and a reload");
  await expectTerminalFont(page, "JetBrains Mono", "the default after the removal and a reload");
  await page.keyboard.press("Escape");
}

async function local(page, desktop, tmux) {
  await page.goto(desktop.url);
  await page.locator('.host[data-host="local"]').waitFor({ timeout: 20000 });
  await expectText(page.locator("#daemon-status"), "This machine's daemon", "the daemon note");
  const session = page.locator('#session-listing li.session[data-session="work"] button.session-open');
  await session.first().waitFor({ timeout: 20000 });
  await screenshot(page, "local-1-sessions");
  // Another tmux server may hold a "work" session too: take ours.
  const ours = page.locator(`#session-listing li.session[data-session="work"]:has-text("${tmux.name}") button.session-open`);
  await ours.click();
  await connected(page);
  const mark = Math.random().toString(36).slice(2, 8);
  await typeLine(page, `echo local-$((6*7))-${mark}`);
  await waitForText(page, "the local command's output", new RegExp(`^local-42-${mark}`, "m"));
  await screenshot(page, "local-2-terminal");
  await page.reload();
  await connected(page);
  await typeLine(page, `echo again-${mark}`);
  await waitForText(page, "output after reload", new RegExp(`^again-${mark}`, "m"));

  // A new session, made by the daemon and opened at once.
  await page.goto(desktop.url);
  const fresh = "fresh-" + mark;
  await page.locator("#session-name").fill(fresh);
  await page.locator("#new-session-button").click();
  await connected(page);
  await typeLine(page, `echo new-$((6*7))-${mark}`);
  await waitForText(page, "output in the new session", new RegExp(`^new-42-${mark}`, "m"));
  new Tmux("default", tmux.tmpdir).run("has-session", "-t", "=" + fresh);
  // The same name again is tmux's refusal, shown as it is.
  await page.goto(desktop.url);
  await page.locator("#session-name").fill(fresh);
  await page.locator("#new-session-button").click();
  await expectText(page.locator("#open-session-error"), "duplicate session: " + fresh, "a taken name's error");
}

// What an attacker serves, on a site of its own and (the same file) on a
// loopback port of an ssh host, where the host proxy would relay it. Its
// script makes a session with the daemon (`t`, or its own origin when
// relayed) by every road a page has, then marks the body done.
const evilPage = `<!doctype html><title>evil page</title><body>evil page<script>
(async () => {
  const q = new URLSearchParams(location.search);
  const t = q.get("t") ?? "";
  const n = q.get("n");
  const seen = [];
  try { seen.push("post:" + (await fetch(t + "/v1/sessions?name=" + n, { method: "POST" })).status); } catch { seen.push("post:error"); }
  try { seen.push("gpost:" + (await fetch(t + "/gateway/v1/sessions?name=" + n + "g", { method: "POST" })).status); } catch { seen.push("gpost:error"); }
  await new Promise((done) => {
    const ws = new WebSocket((t || location.origin).replace(/^http/, "ws") + "/v1/pty?mux=tmux&muxSession=work");
    ws.onopen = () => { ws.send(JSON.stringify({ type: "input", data: "tmux new-session -d -s " + n + "w\\r" })); seen.push("ws:open"); setTimeout(done, 800); };
    ws.onerror = () => { seen.push("ws:error"); done(); };
  });
  document.body.dataset.seen = seen.join(" ");
  document.body.dataset.done = "1";
})();
</script></body>`;

function serveEvil(port) {
  const server = createHttpServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(evilPage);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server));
  });
}

async function attack(browser, desktop, tmux) {
  const sessions = new Tmux("default", tmux.tmpdir);
  const exists = (name) => {
    try {
      sessions.run("has-session", "-t", "=" + name);
      return true;
    } catch {
      return false;
    }
  };
  const evil = await serveEvil(0);
  later(() => new Promise((r) => evil.close(r)));
  const evilPort = evil.address().port;
  const daemon = `http://127.0.0.1:${daemonPort}`;
  const page = await browser.newPage();
  const made = [];

  // A page of another site calls the daemon and the embedded server directly.
  for (const [t, n] of [[daemon, "xsite"], [desktop.url.replace(/\/$/, ""), "xsiteemb"]]) {
    await page.goto(`http://127.0.0.1:${evilPort}/evil.html?t=${encodeURIComponent(t)}&n=${n}`);
    await page.locator("body[data-done]").waitFor({ timeout: 20000 });
    made.push(n, n + "g", n + "w");
  }
  // A navigation to a relayed path renders nothing of the remote's under our origins.
  const relayed = [
    [`${daemon}/hosts/devbox%23${evilPort}/evil.html?n=navd`, "navd"],
    [`${daemon}/gateway/hosts/devbox%23${evilPort}/evil.html?n=navdg`, "navdg"],
    [`${desktop.url}gateway/hosts/devbox%23${evilPort}/evil.html?n=nave`, "nave"],
  ];
  for (const [url, n] of relayed) {
    const res = await page.goto(url);
    await page.waitForTimeout(1500);
    const text = await page.locator("body").innerText();
    if (text.includes("evil page")) fail(`${url} rendered the remote's page: ${text}`);
    if (![401, 403].includes(res.status())) fail(`${url} answered ${res.status()}: ${text}`);
    made.push(n, n + "g", n + "w");
  }
  // Framed by another site.
  await page.setContent(`<iframe src="${desktop.url}gateway/hosts/devbox%23${evilPort}/evil.html?n=frame"></iframe>`);
  await page.waitForTimeout(1500);
  const frameText = await page.frames()[1]?.locator("body").innerText().catch(() => "");
  if (frameText?.includes("evil page")) fail("a frame rendered the relayed page: " + frameText);
  made.push("frame", "frameg", "framew");

  // Whatever a forward of ours serves on 127.0.0.1:24544 is a page like any other.
  if (!(await accepts(24544))) {
    const forwarded = await serveEvil(24544);
    later(() => new Promise((r) => forwarded.close(r)));
    await page.goto(`http://127.0.0.1:24544/evil.html?t=${encodeURIComponent(daemon)}&n=fwd`);
    await page.locator("body[data-done]").waitFor({ timeout: 20000 });
    const seen = await page.locator("body").getAttribute("data-seen");
    if (!seen.includes("ws:error")) fail("the daemon took a WebSocket from 127.0.0.1:24544: " + seen);
    made.push("fwd", "fwdg", "fwdw");
  }
  await page.waitForTimeout(1000);
  const planted = made.filter(exists);
  if (planted.length) fail("pages made sessions: " + planted.join(", "));

  // The desktop's own page still does all of it.
  await page.goto(desktop.url);
  await page.locator('#session-listing li.session[data-session="work"]').first().waitFor({ timeout: 20000 });
  await page.close();
}

async function main() {
  if (!existsSync(chromiumPath)) fail(chromiumPath + " is missing (scripts/install-deps installs chromium)");
  if (await accepts(daemonPort)) {
    throw Object.assign(new Error(`SKIP: something already listens on 127.0.0.1:${daemonPort}`), { skip: true });
  }
  const home = mkdtempSync("/tmp/zembu-web-home.");
  later(() => rmSync(home, { recursive: true, force: true }));
  // This machine's daemon lists and makes sessions in a socket folder of the
  // test's own; the remote scenario's tmux is reached through sshd, which
  // looks in tmux's default folder.
  const tmuxTmpdir = ["local", "attack", "view", "fidelity", "tabs", "daemon"].includes(scenario) ? mkdtempSync("/tmp/zembu-web-tmux.") : null;
  if (tmuxTmpdir) later(() => rmSync(tmuxTmpdir, { recursive: true, force: true }));
  const tmux = new Tmux("zwt" + process.pid, tmuxTmpdir, { home });
  tmux.run("new-session", "-d", "-s", "work", "-x", "100", "-y", "30");
  later(() => tmux.kill());
  if (tmuxTmpdir) later(() => new Tmux("default", tmuxTmpdir).kill());

  // The hosts scenario's stand-ins: herdr on one host's PATH, no tmux on
  // another's, where a daemon of its own answers.
  const extra = {};
  const sshHosts = {};
  if (scenario === "hosts") {
    extra.herdrDir = join(home, "herdr");
    mkdirSync(join(extra.herdrDir, "panes"), { recursive: true });
    copyFileSync(herdrStandIn, join(extra.herdrDir, "herdr"));
    writeFileSync(join(extra.herdrDir, "panes", "p1"), "echo pane-one-ready\nexec /bin/sh\n");
    writeFileSync(join(extra.herdrDir, "panes", "w1:p2"), 'echo pane-two-ready\nread line\necho "p2 got $line"\nexit 3\n');
    sshHosts.herdrbox = `${extra.herdrDir}:/usr/local/bin:/usr/bin:/bin`;
    sshHosts.notmux = binWithout(join(home, "bin-without-tmux"), "tmux");
  }
  if (scenario === "daemon") {
    // Two hosts with homes of their own: one with zembu-hook on its login PATH, one without.
    const onPathBin = join(home, "onpath-bin");
    mkdirSync(onPathBin);
    symlinkSync(join(bin, "zembu-hook"), join(onPathBin, "zembu-hook"));
    for (const [name, extraPath] of [["onpath", onPathBin + ":"], ["fresh", ""]]) {
      const hostHome = join(home, name + "-home");
      mkdirSync(hostHome);
      const port = await freePort();
      extra[name] = { target: `${name}#${port}`, port, home: hostHome };
      sshHosts[name] = { PATH: `${extraPath}/usr/local/bin:/usr/bin:/bin`, HOME: hostHome, TMUX_TMPDIR: tmuxTmpdir };
      // The daemons the bridge starts there end with the test, not an idle time later.
      later(() => daemonsOn(port).forEach((pid) => process.kill(pid, "SIGTERM")));
    }
  }
  const promptPassword = "pw " + Math.random().toString(36).slice(2, 10);
  const logins = scenario === "prompts"
    ? { pwbox: { password: promptPassword }, pwbox2: { password: promptPassword }, otpbox: { password: promptPassword, otp: true }, newkey: { newKey: true } }
    : {};
  const sshd = await new Sshd({ hosts: sshHosts, logins }).start();
  later(() => sshd.stop());
  if (scenario === "hosts") {
    // The user's own ssh configuration, whose Host names the page offers (patterns left out).
    mkdirSync(join(home, ".ssh"), { recursive: true, mode: 0o700 });
    writeFileSync(join(home, ".ssh", "config"), "Host alpha beta\n  HostName 10.1.2.3\nHost *.wild !gamma\n  User x\nHost devbox\n  Port 2222\n");
    const hook = await new HookDaemon({ bin, path: sshHosts.notmux, home: join(home, "notmux-home"), loginHome: sshd.home }).start();
    later(() => hook.stop());
    extra.hookPort = hook.port;
  }
  // Without a display, as `make run` on a server; the remote scenario keeps
  // the daemon off PATH so the page sees a machine without one.
  const path = [sshd.bin, ["local", "attack", "view", "fidelity", "tabs"].includes(scenario) ? bin : null, "/usr/bin", "/bin"].filter(Boolean).join(":");
  const env = tmuxTmpdir ? { TMUX_TMPDIR: tmuxTmpdir } : {};
  if (scenario === "daemon") env.ZEMBU_REMOTE_HOOK_IDLE = "1m";
  const desktop = await new Desktop({ bin, path, home, env }).start();
  later(() => desktop.stop());

  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });
  later(() => browser.close());
  // A dark system theme: the first switch goes to light.
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  if (scenario === "remote") {
    await remote(page, desktop, tmux);
    await settingsAndFonts(page, desktop, tmux);
    await daemonComesBack(page, desktop);
  } else if (scenario === "local") {
    await local(page, desktop, tmux);
    await zoomed(browser, page, desktop, tmux);
  } else if (scenario === "hosts") await hosts(page, desktop, { ...extra, sshd });
  else if (scenario === "attack") await attack(browser, desktop, tmux);
  else if (scenario === "ends") await linkEnds(page, desktop, tmux, { connected, typeLine, waitForText });
  else if (scenario === "stalls") await linkStalls(page, desktop, tmux, { connected, typeLine, waitForText });
  else if (scenario === "view") await sessionView(browser, desktop, tmux, { bufferText, connected, typeLine });
  else if (scenario === "tabs") {
    await tabsAndSplits(page, desktop, tmux, { connected, typeLine, screenshot });
    await tmuxWindows(page, desktop, tmux, { connected, screenshot });
  }
  else if (scenario === "prompts") await sshPrompts(page, desktop, tmux, { connected, typeLine, waitForText, screenshot, password: promptPassword });
  else if (scenario === "fidelity") await terminalFidelity(browser, desktop, tmux, { bufferText, connected, typeLine, waitForText, screenshot });
  else if (scenario === "daemon") {
    // A sanitizer build links nothing statically: it has no zembu-hook to copy.
    const canInstall = existsSync(join(bin, "zembu-hook-static"));
    await hostDaemons(page, desktop, tmux, { ...extra, screenshot, canInstall });
  }
  else fail("unknown scenario " + scenario);
  if (errors.length) fail("the page threw: " + errors.join("; "));
}

const report = (err) => console.log("FAIL: " + (err instanceof TestFailure && !process.env.ZEMBU_TEST_STACKS ? err.message : err.stack || err));
let status = 0;
try {
  await main();
} catch (err) {
  if (err.skip) {
    console.log(err.message);
    status = 77;
  } else {
    report(err);
    status = 1;
  }
}
for (const fn of cleanups) {
  try {
    await fn();
  } catch (err) {
    report(err);
    if (status !== 77) status = 1;
  }
}
if (status === 0) console.log("PASS");
process.exit(status);
