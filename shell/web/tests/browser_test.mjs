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
// Exit 77: skipped (the daemon port is held by another program).
import { createRequire } from "node:module";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { join } from "node:path";
import { accepts, Desktop, fail, freePort, Sshd, TestFailure, Tmux, waitFor } from "./fixtures.mjs";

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
  await page.locator(".xterm-helper-textarea").focus();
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

  // Pane view: a second pane, switched to on the same connection.
  tmux.run("split-window", "-d", "-t", "work");
  const panes = tmux.run("list-panes", "-t", "work", "-F", "#{pane_id}").trim().split("\n");
  if (panes.length !== 2) fail("expected two panes, got " + panes.join(","));
  tmux.run("send-keys", "-t", panes[1], `echo second-pane-${mark}`, "Enter");
  await page.goto(desktop.url + `session/work?host=devbox&mux=tmux%3A${tmux.name}&pane=${encodeURIComponent(panes[0])}`);
  await connected(page);
  await waitForText(page, "the first pane's replay", new RegExp(`back-${mark}`));
  const sockets = await page.evaluate(() => performance.getEntriesByType("resource").length);
  await page.fill("#pane-select", panes[1]);
  await page.click("#pane-switch");
  await waitForText(page, "the second pane", new RegExp(`^second-pane-${mark}`, "m"));
  if (!page.url().includes(encodeURIComponent(panes[1]))) fail("the address does not name the shown pane: " + page.url());
  await typeLine(page, `echo typed-in-second-${mark}`);
  await waitForText(page, "input in the second pane", new RegExp(`^typed-in-second-${mark}`, "m"));
  const shown = tmux.run("capture-pane", "-p", "-t", panes[1]);
  if (!shown.includes(`typed-in-second-${mark}`)) fail("the keys did not reach the second pane:\n" + shown);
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
  const tmuxTmpdir = scenario === "local" ? mkdtempSync("/tmp/zembu-web-tmux.") : null;
  if (tmuxTmpdir) later(() => rmSync(tmuxTmpdir, { recursive: true, force: true }));
  const tmux = new Tmux("zwt" + process.pid, tmuxTmpdir);
  tmux.run("new-session", "-d", "-s", "work", "-x", "100", "-y", "30");
  later(() => tmux.kill());
  if (tmuxTmpdir) later(() => new Tmux("default", tmuxTmpdir).kill());

  const sshd = await new Sshd().start();
  later(() => sshd.stop());
  // Without a display, as `make run` on a server; the remote scenario keeps
  // the daemon off PATH so the page sees a machine without one.
  const path = [sshd.bin, scenario === "local" ? bin : null, "/usr/bin", "/bin"].filter(Boolean).join(":");
  const env = tmuxTmpdir ? { TMUX_TMPDIR: tmuxTmpdir } : {};
  const desktop = await new Desktop({ bin, path, home, env }).start();
  later(() => desktop.stop());

  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
  later(() => browser.close());
  // A dark system theme: the first switch goes to light.
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  if (scenario === "remote") {
    await remote(page, desktop, tmux);
    await settingsAndFonts(page, desktop, tmux);
  }
  else if (scenario === "local") await local(page, desktop, tmux);
  else fail("unknown scenario " + scenario);
  if (errors.length) fail("the page threw: " + errors.join("; "));
}

const report = (err) => console.log("FAIL: " + (err instanceof TestFailure ? err.message : err.stack || err));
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
