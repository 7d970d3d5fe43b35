// What the terminal does beyond bytes in and out, against this machine's
// daemon and a tmux server of the test's own: links that open, find in the
// scrollback, wide characters where tmux puts them, 24-bit colour, the
// bell, the GPU renderer and its fallback, the mouse wheel over tmux, and
// the right-click menu.
import { createServer } from "node:http";
import { fail, waitFor } from "./fixtures.mjs";

// Before any page script: every message sent on a socket, and every
// notification made.
function recordPage() {
  window.zembuSent = [];
  const open = WebSocket;
  window.WebSocket = class extends open {
    send(data) {
      if (typeof data === "string") window.zembuSent.push(data);
      return super.send(data);
    }
  };
  window.zembuNotifications = [];
  const Real = window.Notification;
  if (!Real) return;
  class Recorded extends Real {
    constructor(title, options) {
      super(title, options);
      window.zembuNotifications.push({ title, options, notification: this });
    }
  }
  Object.defineProperty(Recorded, "permission", { get: () => Real.permission });
  Recorded.requestPermission = (...a) => Real.requestPermission(...a);
  window.Notification = Recorded;
}

// A browser without WebGL: no canvas gives a WebGL context.
function noWebgl() {
  const real = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
    return /webgl/i.test(type) ? null : real.call(this, type, ...rest);
  };
}

const view = (page, fn, arg) => page.evaluate(fn, arg);

function sent(page) {
  return page.evaluate(() => window.zembuSent.map((t) => JSON.parse(t)));
}

async function clearSent(page) {
  await page.evaluate(() => (window.zembuSent.length = 0));
}

// The buffer row and column where a line starting with `prefix` has `text`, last such line first.
function findCell(page, prefix, text = prefix) {
  return view(page, ({ prefix, text }) => {
    const buf = window.zembuClient.view.term.buffer.active;
    for (let i = buf.length - 1; i >= 0; i--) {
      const line = buf.getLine(i)?.translateToString(true) ?? "";
      if (line.startsWith(prefix) && line.includes(text)) return { row: i, col: line.indexOf(text) };
    }
    return null;
  }, { prefix, text });
}

// The middle of a buffer cell in page pixels (the row must be in view).
function cellPoint(page, { row, col }) {
  return view(page, ({ row, col }) => {
    const t = window.zembuClient.view.term;
    const r = t.element.querySelector(".xterm-screen").getBoundingClientRect();
    const y = row - t.buffer.active.viewportY;
    return { x: r.left + ((col + 0.5) * r.width) / t.cols, y: r.top + ((y + 0.5) * r.height) / t.rows };
  }, { row, col });
}

// How many pixels of the terminal's box are pure-ish red: what a line of
// red full blocks draws, in whichever renderer.
async function redPixels(page) {
  const box = await page.locator(".xterm-screen").first().boundingBox();
  const png = await page.screenshot({ clip: box });
  const scratch = await page.context().newPage();
  try {
    return await scratch.evaluate(async (data) => {
      const img = new Image();
      img.src = "data:image/png;base64," + data;
      await img.decode();
      const c = document.createElement("canvas");
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext("2d");
      g.drawImage(img, 0, 0);
      const px = g.getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < px.length; i += 4) if (px[i] > 200 && px[i + 1] < 60 && px[i + 2] < 60) n++;
      return n;
    }, png.toString("base64"));
  } finally {
    await scratch.close();
  }
}

async function expectDrawn(page, what) {
  await waitFor(what, async () => (await redPixels(page)) > 100, 15000)
    .catch(async () => fail(`${what}: the red blocks are not drawn (${await redPixels(page)} red pixels)`));
}

async function renderer(page) {
  return view(page, () => window.zembuClient.view.renderer);
}

function serveLanding() {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>landing</title><p>landing");
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve({ server, hits, port: server.address().port }));
  });
}

function menuLabels(page) {
  return page.locator("#context-menu > li").evaluateAll((items) =>
    items.map((li) => (li.getAttribute("role") === "separator" ? "|" : li.dataset.label)));
}

async function rightClick(page, point) {
  await page.mouse.click(point.x, point.y, { button: "right" });
  await page.locator("#context-menu").waitFor({ timeout: 5000 });
}

async function terminalFocused(page) {
  return view(page, () => document.activeElement === window.zembuClient.view.term.textarea);
}

export async function terminalFidelity(browser, desktop, tmux, { bufferText, connected, typeLine, waitForText, screenshot }) {
  const landing = await serveLanding();
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    permissions: ["clipboard-read", "clipboard-write", "notifications"],
  });
  const errors = [];
  try {
    await context.addInitScript(recordPage);
    const page = await context.newPage();
    page.on("pageerror", (e) => errors.push(e.message));
    const session = sessionUrl(desktop, tmux);
    await page.goto(session);
    await connected(page);
    const mark = Math.random().toString(36).slice(2, 8);

    await gpuRenderer(page, { connected, typeLine, waitForText }, mark);
    await wideCharacters(page, tmux, { typeLine, waitForText }, mark);
    await truecolor(page, { typeLine, waitForText }, "plain session", mark);
    await links(page, context, landing, { typeLine, waitForText }, mark);
    await openFailed(page, screenshot);
    await rightClickMenu(page, context, landing, { bufferText, typeLine, waitForText, screenshot }, mark);
    await wheelOverTmux(page, tmux, { typeLine, waitForText }, mark);
    await bell(page, { typeLine }, mark);
    await contextLoss(page);

    // One pane of the session: tmux's control mode passes the program's bytes as they are.
    const pane = tmux.run("list-panes", "-t", "work", "-F", "#{pane_id}").trim().split("\n")[0];
    await page.goto(session + `&pane=${encodeURIComponent(pane)}`);
    await connected(page);
    await truecolor(page, { typeLine, waitForText }, "pane view", mark);
    await wheelOnNormalScreen(page, { typeLine, waitForText }, mark);
    await findInScrollback(page, { typeLine, waitForText, screenshot }, mark);
    if (errors.length) fail("the page threw: " + errors.join("; "));
  } finally {
    await context.close();
    await new Promise((r) => landing.server.close(r));
  }
  await withoutWebgl(browser, sessionUrl(desktop, tmux), { connected, typeLine, waitForText });
}

function sessionUrl(desktop, tmux) {
  return desktop.url + `session/work?host=local&mux=${encodeURIComponent("tmux:" + tmux.name)}`;
}

// The GPU draws by default; the settings switch renderers live, keeping the screen.
async function gpuRenderer(page, { connected, typeLine, waitForText }, mark) {
  if ((await renderer(page)) !== "webgl") {
    fail("the default renderer is " + (await renderer(page)) + ": " + (await view(page, () => window.zembuClient.view.rendererFailure)));
  }
  if (!(await page.locator(".xterm-screen canvas").count())) fail("the WebGL renderer made no canvas");
  await typeLine(page, `clear; printf '\\033[38;2;255;0;0m%s\\033[0m\\n' '████████████████████'; echo red-""${mark}`);
  await waitForText(page, "the red blocks", new RegExp(`^red-${mark}`, "m"));
  await expectDrawn(page, "the WebGL renderer");

  await page.keyboard.press("Control+,");
  await page.selectOption("#settings-renderer", "dom");
  await waitFor("the standard renderer", async () => (await renderer(page)) === "dom", 10000);
  await page.keyboard.press("Escape");
  if (await page.locator(".xterm-screen canvas").count()) fail("the standard renderer left a WebGL canvas");
  const rows = await page.locator(".xterm-rows").textContent();
  if (!rows.includes("red-" + mark)) fail("the standard renderer does not show the screen: " + rows.slice(0, 400));
  await expectDrawn(page, "the standard renderer");
  await page.reload();
  await connected(page);
  if ((await renderer(page)) !== "dom") fail("the renderer choice did not survive a reload");
  await page.keyboard.press("Control+,");
  await page.selectOption("#settings-renderer", "webgl");
  await waitFor("the WebGL renderer again", async () => (await renderer(page)) === "webgl", 10000);
  await page.keyboard.press("Escape");
  await page.reload();
  await connected(page);
}

// A lost GPU context: the standard renderer takes over with the screen as it was.
async function contextLoss(page) {
  await page.locator(".xterm-helper-textarea").focus();
  await page.keyboard.type(`clear; printf '\\033[38;2;255;0;0m%s\\033[0m\\n' '████████████████████'; echo lost-""ctx\r`);
  await waitFor("the red blocks before the loss", async () => (await redPixels(page)) > 100, 15000);
  if ((await renderer(page)) !== "webgl") fail("no WebGL renderer to lose: " + (await renderer(page)));
  const lost = await view(page, () => {
    // The renderer's own canvas; a 2D one (its link layer) gives no WebGL context.
    const gl = [...window.zembuClient.view.term.element.querySelectorAll(".xterm-screen canvas")]
      .map((c) => c.getContext("webgl2")).find(Boolean);
    const ext = gl?.getExtension("WEBGL_lose_context");
    ext?.loseContext();
    return !!ext;
  });
  if (!lost) fail("the WebGL canvas could not be made to lose its context");
  await waitFor("the fallback after a lost context", async () => (await renderer(page)) === "dom", 20000)
    .catch(async () => fail("a lost context left the renderer at " + (await renderer(page))));
  const why = await view(page, () => window.zembuClient.view.rendererFailure);
  if (!/lost/.test(why)) fail("the fallback does not say why: " + why);
  const rows = await page.locator(".xterm-rows").textContent();
  if (!rows.includes("lost-ctx")) fail("the screen was lost with the GPU context: " + rows.slice(0, 400));
  await expectDrawn(page, "the standard renderer after the loss");
}

// Without WebGL at all: the standard renderer from the start, drawing.
async function withoutWebgl(browser, url, { connected, typeLine, waitForText }) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(noWebgl);
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(url);
    await connected(page);
    if ((await renderer(page)) !== "dom") fail("without WebGL the renderer is " + (await renderer(page)));
    const why = await view(page, () => window.zembuClient.view.rendererFailure);
    if (!/WebGL/.test(why)) fail("the fallback does not say why: " + why);
    await typeLine(page, `clear; printf '\\033[38;2;255;0;0m%s\\033[0m\\n' '████████████████████'; echo nogl-""ok`);
    await waitForText(page, "output without WebGL", /^nogl-ok/m);
    await expectDrawn(page, "the standard renderer without WebGL");
    if (errors.length) fail("the page threw without WebGL: " + errors.join("; "));
  } finally {
    await context.close();
  }
}

// An emoji takes two cells, as tmux counts it: the cursor after it and a
// marker sits where tmux has it.
async function wideCharacters(page, tmux, { typeLine, waitForText }, mark) {
  await typeLine(page, `clear; echo wide-""${mark}; printf '\\360\\237\\230\\200M'; read x`);
  await waitForText(page, "the emoji line", new RegExp(`^wide-${mark}\\n😀M`, "m"));
  const tmuxX = await waitFor("tmux's cursor after the emoji", () => {
    const x = Number(tmux.run("display-message", "-p", "-t", "work", "#{cursor_x}").trim());
    return x > 0 ? x : null;
  }, 10000);
  const got = await waitFor("xterm's cursor where tmux has it", () => view(page, (want) => {
    const buf = window.zembuClient.view.term.buffer.active;
    return buf.cursorX === want ? buf : null;
  }, tmuxX).then(() => true), 10000).catch(() => false);
  const cells = await view(page, () => {
    const buf = window.zembuClient.view.term.buffer.active;
    const line = buf.getLine(buf.baseY + buf.cursorY);
    const cell = (x) => line.getCell(x);
    return { cursorX: buf.cursorX, c0: cell(0)?.getChars(), w0: cell(0)?.getWidth(), c2: cell(2)?.getChars() };
  });
  if (tmuxX !== 3) fail(`tmux puts the cursor at ${tmuxX} after an emoji and a letter, want 3`);
  if (!got || cells.c0 !== "😀" || cells.w0 !== 2 || cells.c2 !== "M") {
    fail(`xterm's cells differ from tmux's: ${JSON.stringify(cells)}, tmux's cursor at ${tmuxX}`);
  }
  await typeLine(page, "");
}

// 24-bit colour stays 24-bit in xterm's cells.
async function truecolor(page, { typeLine, waitForText }, what, mark) {
  await typeLine(page, `printf '\\033[38;2;12;34;56;48;2;200;100;50mRGB%s\\033[0m\\n' ${mark}-""t`);
  await waitForText(page, `${what}: the coloured line`, new RegExp(`^RGB${mark}-t`, "m"));
  const cell = await findCell(page, "RGB" + mark);
  const attrs = await view(page, ({ row }) => {
    const c = window.zembuClient.view.term.buffer.active.getLine(row).getCell(0);
    return { fgRGB: c.isFgRGB(), fg: c.getFgColor(), bgRGB: c.isBgRGB(), bg: c.getBgColor(), fgPalette: c.isFgPalette() };
  }, cell);
  if (!attrs.fgRGB || attrs.fg !== 0x0c2238 || !attrs.bgRGB || attrs.bg !== 0xc86432) {
    fail(`${what}: 24-bit colour became ${JSON.stringify(attrs)}, want fg 0x0c2238 and bg 0xc86432 as RGB`);
  }
}

// A web address in the output opens, on a click, in a new page.
async function links(page, context, landing, { typeLine, waitForText }, mark) {
  const url = `http://127.0.0.1:${landing.port}/landing-${mark}?q=1`;
  await typeLine(page, `clear; echo ${url.replace("landing", 'lan""ding')}`);
  await waitForText(page, "the address", new RegExp(`^http://127\\.0\\.0\\.1:${landing.port}/landing-${mark}`, "m"));
  const at = await findCell(page, "http://", `landing-${mark}`);
  const point = await cellPoint(page, { row: at.row, col: 12 });
  await page.mouse.move(point.x, point.y);
  await waitFor("the link under the pointer", async () => (await view(page, () => window.zembuClient.view.hoveredLink)) === url, 10000)
    .catch(async () => fail("no link under the pointer: " + (await view(page, () => window.zembuClient.view.hoveredLink))));
  const [opened] = await Promise.all([context.waitForEvent("page", { timeout: 10000 }), page.mouse.click(point.x, point.y)]);
  await opened.waitForLoadState();
  if (opened.url() !== url) fail("the click opened " + opened.url());
  if (!(await opened.evaluate(() => window.opener === null))) fail("the opened page has a handle on ours");
  if (!landing.hits.includes(`/landing-${mark}?q=1`)) fail("the link's server saw " + landing.hits.join(", "));
  await opened.close();
}

// The shell's word that it could not open a link: a toast, dismissable,
// and gone by itself after a while.
async function openFailed(page, screenshot) {
  const say = (url, error) => page.evaluate(({ url, error }) =>
    window.dispatchEvent(new CustomEvent("zembu:open-failed", { detail: { url, error } })), { url, error });
  await say("https://example.invalid/a", "no browser is set up");
  const toast = page.locator('.toast[role="alert"]');
  await toast.waitFor({ timeout: 5000 });
  const text = await toast.textContent();
  await screenshot(page, "fidelity-1-toast");
  if (!text.includes("Could not open https://example.invalid/a: no browser is set up")) fail("the toast says " + text);
  await toast.locator('button[aria-label="Dismiss"]').click();
  await toast.waitFor({ state: "detached", timeout: 5000 });
  // A pointer resting on a toast keeps it up.
  await page.mouse.move(5, 5);
  await say("https://example.invalid/b", "gone");
  await toast.waitFor({ timeout: 5000 });
  await toast.waitFor({ state: "detached", timeout: 20000 }).catch(() => fail("the toast did not go by itself"));
}

// The right-click menu: what it offers, copy, paste once, open a link,
// keys, and closing.
async function rightClickMenu(page, context, landing, { bufferText, typeLine, waitForText, screenshot }, mark) {
  const url = `http://127.0.0.1:${landing.port}/menu-${mark}`;
  await typeLine(page, `clear; echo copy""me-${mark}; echo ${url.replace("menu", 'me""nu')}`);
  await waitForText(page, "the words to copy", new RegExp(`^${url.replace(/[.?]/g, "\\$&")}`, "m"));
  const word = await findCell(page, "copyme-" + mark);
  const wordPoint = await cellPoint(page, { row: word.row, col: 2 });
  const blank = await cellPoint(page, { row: word.row, col: 40 });

  // Nothing selected: no Copy.
  await rightClick(page, blank);
  const plain = await menuLabels(page);
  const ours = ["Paste", "Find…", "Select all"];
  if (JSON.stringify(plain.slice(0, 3)) !== JSON.stringify(ours)) fail("the menu without a selection: " + plain.join(", "));
  // The page's own entries come after a separator.
  if (plain.length > 3 && plain[3] !== "|") fail("the page's entries have no separator: " + plain.join(", "));
  if (!(await page.locator("#context-menu [role=menuitem]").first().evaluate((li) => li === document.activeElement))) {
    fail("the menu's first entry does not have the focus");
  }
  await page.keyboard.press("Escape");
  await page.locator("#context-menu").waitFor({ state: "detached", timeout: 5000 });
  if (!(await terminalFocused(page))) fail("Escape did not give the focus back to the terminal");

  // Copy what is selected.
  await page.mouse.dblclick(wordPoint.x, wordPoint.y);
  const selected = await view(page, () => window.zembuClient.view.term.getSelection());
  if (selected !== `copyme-${mark}`) fail("a double click selected " + JSON.stringify(selected));
  await rightClick(page, wordPoint);
  const withSelection = await menuLabels(page);
  await screenshot(page, "fidelity-2-menu");
  if (withSelection[0] !== "Copy") fail("the menu with a selection: " + withSelection.join(", "));
  await page.locator('#context-menu [data-label="Copy"]').click();
  await page.locator("#context-menu").waitFor({ state: "detached", timeout: 5000 });
  const copied = await waitFor("the copied text", async () => {
    const t = await page.evaluate(() => navigator.clipboard.readText());
    return t === `copyme-${mark}` ? t : null;
  }, 5000).catch(async () => fail("Copy put " + JSON.stringify(await page.evaluate(() => navigator.clipboard.readText())) + " on the clipboard"));
  void copied;

  // Paste, chosen with the keys: once.
  const paste = "pasted" + mark;
  await page.evaluate((t) => navigator.clipboard.writeText(t), paste);
  await page.locator(".xterm-helper-textarea").focus();
  await page.keyboard.type("echo X");
  await rightClick(page, blank);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowUp");
  const focused = await page.evaluate(() => document.activeElement?.dataset?.label);
  if (focused !== "Paste") fail("the arrow keys landed on " + focused);
  await page.keyboard.press("Enter");
  await waitFor("the pasted text", async () => (await bufferText(page)).includes("echo X" + paste), 10000)
    .catch(async () => fail("Paste never showed; the terminal shows:\n" + (await bufferText(page))));
  await typeLine(page, "Y");
  const line = await waitFor("the echoed paste", async () => (await bufferText(page)).match(new RegExp(`^X((?:${paste})+)Y$`, "m")), 10000);
  if (line[1] !== paste) fail(`one Paste pasted ${line[1].length / paste.length} times`);

  // Open link, on the address under the pointer.
  const at = await findCell(page, "http://", `menu-${mark}`);
  const linkPoint = await cellPoint(page, { row: at.row, col: 10 });
  await page.mouse.move(linkPoint.x, linkPoint.y);
  await rightClick(page, linkPoint);
  if (!(await menuLabels(page)).includes("Open link")) fail("no Open link on an address: " + (await menuLabels(page)).join(", "));
  const [opened] = await Promise.all([context.waitForEvent("page", { timeout: 10000 }),
    page.locator('#context-menu [data-label="Open link"]').click()]);
  await opened.waitForLoadState();
  if (opened.url() !== url) fail("Open link opened " + opened.url());
  await opened.close();

  // A click outside closes it; Find… opens the search bar.
  await rightClick(page, blank);
  await page.mouse.click(5, 5);
  await page.locator("#context-menu").waitFor({ state: "detached", timeout: 5000 });
  await rightClick(page, blank);
  await page.locator('#context-menu [data-label="Find…"]').click();
  await page.locator(".terminal-search").waitFor({ timeout: 5000 });
  if (!(await page.evaluate(() => document.activeElement?.classList.contains("terminal-search-input")))) fail("Find… did not focus the search");
  await page.keyboard.press("Escape");
  await page.locator(".terminal-search").waitFor({ state: "hidden", timeout: 5000 });
}

// The wheel over tmux's screen: scroll messages, never arrow keys; with
// tmux's mouse option on, mouse events for tmux instead.
async function wheelOverTmux(page, tmux, { typeLine, waitForText }, mark) {
  await typeLine(page, `clear; echo wheel-""${mark}`);
  await waitForText(page, "the wheel's screen", new RegExp(`^wheel-${mark}`, "m"));
  const alternate = await view(page, () => window.zembuClient.view.term.buffer.active.type);
  if (alternate !== "alternate") fail("tmux's screen is not xterm's alternate buffer: " + alternate);
  const box = await page.locator(".xterm-screen").first().boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await clearSent(page);
  const scrolls = async () => (await sent(page)).filter((m) => m.type === "scroll").map((m) => m.lines);
  const arrows = async () => (await sent(page)).filter((m) => m.type === "input" && /\x1b(\[|O)[AB]/.test(m.data));
  // History for the wheel to walk back through.
  await typeLine(page, `seq 1 200 | sed 's/^/hist-/'; echo wheel-end-""${mark}`);
  await waitForText(page, "the history", new RegExp(`^wheel-end-${mark}`, "m"));
  const inMode = () => tmux.run("display", "-p", "-t", "work", "#{pane_in_mode} #{scroll_position}").trim();
  await page.mouse.wheel(0, -300);
  const back = await waitFor("scroll messages back", async () => {
    const s = await scrolls();
    return s.length && s.reduce((a, b) => a + b, 0) < 0 ? s : null;
  }, 5000).catch(async () => fail("the wheel up sent " + JSON.stringify(await sent(page))));
  // tmux itself went back into the session's history, and the page shows it.
  const scrolled = await waitFor("tmux's copy mode", async () => {
    const [on, position] = inMode().split(" ").map(Number);
    return on === 1 && position > 0 ? position : null;
  }, 10000).catch(() => fail("the wheel did not scroll tmux back: " + inMode()));
  await waitForText(page, "older lines on the screen", /^hist-1[0-9]{2}$/m);
  // Typing leaves copy mode first: the keys reach the shell, not copy mode.
  await typeLine(page, `echo typed-after-""${mark}`);
  await waitForText(page, "typing after the wheel", new RegExp(`^typed-after-${mark}`, "m"));
  if (inMode().split(" ")[0] !== "0") fail(`still in copy mode after typing (was ${scrolled} lines back): ` + inMode());
  await page.mouse.wheel(0, 300);
  await waitFor("scroll messages forward", async () => (await scrolls()).some((n) => n > 0), 5000)
    .catch(async () => fail("the wheel down sent " + JSON.stringify(await sent(page))));
  if ((await arrows()).length) fail("the wheel sent arrow keys: " + JSON.stringify(await arrows()));
  if (back.some((n) => !Number.isInteger(n) || n === 0)) fail("scroll messages of no whole lines: " + back.join(", "));

  // Shift+PageUp and Shift+PageDown: a page less one line.
  const rows = await view(page, () => window.zembuClient.view.term.rows);
  await clearSent(page);
  await page.locator(".xterm-helper-textarea").focus();
  await page.keyboard.press("Shift+PageUp");
  // One frame's scrolls go as one message: the second key after the first is sent.
  await waitFor("a page back", async () => (await scrolls()).length >= 1, 5000)
    .catch(async () => fail("Shift+PageUp sent " + JSON.stringify(await sent(page))));
  await page.keyboard.press("Shift+PageDown");
  await waitFor("two page scrolls", async () => (await scrolls()).length >= 2, 5000)
    .catch(async () => fail("Shift+PageUp/PageDown sent " + JSON.stringify(await sent(page))));
  const pages = await scrolls();
  if (JSON.stringify(pages) !== JSON.stringify([-(rows - 1), rows - 1])) fail(`pages of ${rows} rows scrolled ${pages.join(", ")}`);
  if ((await sent(page)).some((m) => m.type === "input")) fail("Shift+PageUp/PageDown reached tmux as keys: " + JSON.stringify(await sent(page)));

  // tmux's mouse option: tmux asks for the mouse and gets the wheel.
  tmux.run("set-option", "-g", "mouse", "on");
  try {
    await waitFor("tmux to ask for the mouse", async () => {
      const mode = await view(page, () => window.zembuClient.view.term.modes.mouseTrackingMode);
      return mode !== "none";
    }, 10000).catch(() => fail("tmux's mouse option did not reach xterm"));
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await clearSent(page);
    await page.mouse.wheel(0, -300);
    await waitFor("mouse events for tmux", async () => (await sent(page)).some((m) => m.type === "input" && m.data.startsWith("\x1b[<")), 5000)
      .catch(async () => fail("with tmux's mouse on, the wheel sent " + JSON.stringify(await sent(page))));
    if ((await scrolls()).length) fail("with tmux's mouse on, the wheel still sent scroll messages");
  } finally {
    tmux.run("set-option", "-g", "mouse", "off");
    try {
      tmux.run("send-keys", "-t", "work", "-X", "cancel");
    } catch {
      // Not in copy mode.
    }
  }
  await waitFor("tmux to let the mouse go", async () =>
    (await view(page, () => window.zembuClient.view.term.modes.mouseTrackingMode)) === "none", 10000);
}

// On a screen with xterm's own scrollback (a pane view), the wheel is xterm's.
async function wheelOnNormalScreen(page, { typeLine, waitForText }, mark) {
  await typeLine(page, `seq 1 200; echo normal-""${mark}`);
  await waitForText(page, "lines to scroll", new RegExp(`^normal-${mark}`, "m"));
  const before = await view(page, () => {
    const t = window.zembuClient.view.term;
    t.scrollToBottom();
    return { type: t.buffer.active.type, y: t.buffer.active.viewportY };
  });
  if (before.type !== "normal" || before.y === 0) fail("the pane view has no scrollback: " + JSON.stringify(before));
  const box = await page.locator(".xterm-screen").first().boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await clearSent(page);
  await page.mouse.wheel(0, -300);
  await waitFor("xterm's own scrolling", async () => (await view(page, () => window.zembuClient.view.term.buffer.active.viewportY)) < before.y, 5000)
    .catch(() => fail("the wheel did not scroll xterm's scrollback"));
  const msgs = (await sent(page)).filter((m) => m.type !== "ack" && m.type !== "ping");
  if (msgs.length) fail("the wheel over xterm's scrollback sent " + JSON.stringify(msgs));
  await view(page, () => window.zembuClient.view.term.scrollToBottom());
}

// Ctrl+Shift+F finds a word that has scrolled out of sight; the chord
// never reaches the program; Escape closes and gives the keys back.
async function findInScrollback(page, { typeLine, waitForText, screenshot }, mark) {
  const needle = `needle-${mark}`;
  await typeLine(page, `for i in 1 2 3; do echo "nee""dle-${mark} $i"; seq 1 80; done; echo found-""${mark}`);
  await waitForText(page, "the needles", new RegExp(`^found-${mark}`, "m"));
  await clearSent(page);
  await page.locator(".xterm-helper-textarea").focus();
  await page.keyboard.press("Control+Shift+KeyF");
  const input = page.locator(".terminal-search-input");
  await input.waitFor({ timeout: 5000 });
  if (!(await input.evaluate((el) => el === document.activeElement))) fail("the search bar does not have the focus");
  await page.keyboard.type(needle);
  const count = page.locator(".terminal-search-count");
  await waitFor("the match count", async () => /^\d of 3$/.test(await count.textContent()), 5000)
    .catch(async () => fail("the match count says " + (await count.textContent())));
  const state = () => view(page, () => {
    const t = window.zembuClient.view.term;
    return { selection: t.getSelection(), viewportY: t.buffer.active.viewportY, baseY: t.buffer.active.baseY, row: t.getSelectionPosition()?.start.y };
  });
  const first = await state();
  await screenshot(page, "fidelity-3-find");
  if (first.selection !== needle) fail("the search selected " + JSON.stringify(first.selection));
  if (!(first.viewportY < first.baseY && first.row >= first.viewportY && first.row < first.viewportY + 40)) {
    fail("the match is not scrolled into view: " + JSON.stringify(first));
  }
  await page.keyboard.press("Enter");
  await waitFor("the next match", async () => (await state()).row !== first.row, 5000).catch(() => fail("Enter did not move to another match"));
  const second = await state();
  await page.keyboard.press("Shift+Enter");
  await waitFor("the previous match", async () => (await state()).row === first.row, 5000)
    .catch(async () => fail(`Shift+Enter went from ${second.row} to ${(await state()).row}, want ${first.row}`));
  await page.keyboard.press("Escape");
  await page.locator(".terminal-search").waitFor({ state: "hidden", timeout: 5000 });
  if (!(await terminalFocused(page))) fail("Escape did not give the focus back to the terminal");
  if ((await state()).selection !== needle) fail("closing the search dropped the match's selection");
  const leaked = (await sent(page)).filter((m) => m.type === "input");
  if (leaked.length) fail("the search's keys reached the terminal: " + JSON.stringify(leaked));

  // The palette and the desktop's menu open it too.
  await page.keyboard.press("Control+Shift+P");
  await page.keyboard.type("find in the terminal");
  await page.keyboard.press("Enter");
  await page.locator(".terminal-search").waitFor({ timeout: 5000 });
  await page.keyboard.press("Escape");
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("zembu:menu-action", { detail: "find" })));
  await page.locator(".terminal-search").waitFor({ timeout: 5000 });
  await page.keyboard.press("Escape");
}

// The bell: a flash of the terminal's box; a notification while the page
// is not looked at, one per terminal however many bells; clicking it
// brings the terminal back.
async function bell(page, { typeLine }, mark) {
  await page.evaluate(() => {
    window.zembuFlashes = 0;
    const box = window.zembuClient.view.container;
    new MutationObserver(() => {
      if (box.classList.contains("bell-flash")) window.zembuFlashes++;
    }).observe(box, { attributes: true, attributeFilter: ["class"] });
  });
  const bells = () => view(page, () => window.zembuClient.view.bells);
  await typeLine(page, `clear; printf 'ring-%s\\a\\n' ${mark}`);
  await waitFor("the first bell", async () => (await bells()) >= 1, 10000).catch(() => fail("the bell never rang in the page"));
  await waitFor("the flash", () => page.evaluate(() => window.zembuFlashes >= 1), 5000).catch(() => fail("the bell did not flash"));
  const notices = () => page.evaluate(() => window.zembuNotifications.map((n) => n.title));
  if ((await notices()).length) fail("a bell in a page that is looked at made a notification: " + (await notices()).join(", "));

  // Not looked at: one notification, then none for a while.
  await page.evaluate(() => {
    document.hasFocus = () => false;
  });
  const rung = await bells();
  await typeLine(page, `printf 'ring-%s\\a\\n' 2`);
  await waitFor("a notification", async () => (await notices()).length === 1, 10000)
    .catch(async () => fail(`no notification for a bell (${await bells()} bells, permission ${await page.evaluate(() => Notification.permission)})`));
  const [title] = await notices();
  if (title !== "Bell in work on This machine") fail("the notification says " + title);
  await typeLine(page, `printf 'ring-%s\\a\\n' 3`);
  await waitFor("the third bell", async () => (await bells()) >= rung + 2, 10000);
  if ((await notices()).length !== 1) fail("bells in a row made notifications: " + (await notices()).join(", "));

  await page.evaluate(() => {
    delete document.hasFocus;
    document.activeElement?.blur();
    window.zembuNotifications[0].notification.onclick();
  });
  if (!(await terminalFocused(page))) fail("clicking the notification did not focus the terminal");
}
