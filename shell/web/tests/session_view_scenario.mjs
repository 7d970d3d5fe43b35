// The session view's keys and landing paths, against this machine's daemon:
// the desktop's chat landing and undecodable session paths show the
// sessions, and Ctrl+Shift+V pastes once.
import { fail, waitFor } from "./fixtures.mjs";

// Every message the page sends on its terminal sockets, and the sockets' addresses.
function recordSockets() {
  window.zembuSent = [];
  window.zembuSockets = [];
  const open = WebSocket;
  window.WebSocket = class extends open {
    constructor(url, ...rest) {
      super(url, ...rest);
      window.zembuSockets.push(String(url));
    }
    send(data) {
      if (typeof data === "string") window.zembuSent.push(data);
      return super.send(data);
    }
  };
}

async function sockets(page) {
  return page.evaluate(() => window.zembuSockets || []);
}

export async function sessionView(browser, desktop, tmux, { bufferText, connected, typeLine }) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    permissions: ["clipboard-read", "clipboard-write"],
  });
  try {
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.addInitScript(recordSockets);

    // Where the desktop lands when a host is active: the host's sessions.
    for (const path of ["/session/main?view=chat", "/session/%E0"]) {
      await page.goto(new URL(path, desktop.url).href);
      await page.locator('#session-listing li.session[data-session="work"]').first().waitFor({ timeout: 20000 })
        .catch(async () => fail(`${path} did not show the sessions; sockets: ${(await sockets(page)).join(" ")}`));
      const opened = (await sockets(page)).filter((u) => u.includes("/v1/pty"));
      if (opened.length) fail(`${path} opened a terminal: ${opened.join(" ")}`);
      if (await page.locator("#terminal-status").isVisible()) fail(path + " shows a terminal");
    }
    if (errors.length) fail("the page threw: " + errors.join("; "));

    // One Ctrl+Shift+V, one paste.
    await page.goto(desktop.url);
    const ours = page.locator(`#session-listing li.session[data-session="work"]:has-text("${tmux.name}") button.session-open`);
    await ours.click();
    await connected(page);
    const mark = "p" + Math.random().toString(36).slice(2, 8);
    await page.evaluate((t) => navigator.clipboard.writeText(t), mark);
    await page.locator("#terminal .xterm-helper-textarea").focus();
    await page.keyboard.type("echo X");
    await page.keyboard.press("Control+Shift+KeyV");
    // The paste lands before the rest of the line.
    await waitFor("the pasted text on the command line", async () => (await bufferText(page)).includes("echo X" + mark), 20000)
      .catch(async () => fail("the paste never showed; the terminal shows:\n" + (await bufferText(page))));
    await typeLine(page, "Y");
    const line = await waitFor("the echoed line", async () => (await bufferText(page)).match(new RegExp(`^X((?:${mark})+)Y$`, "m")), 20000)
      .catch(async () => fail("no echoed line; the terminal shows:\n" + (await bufferText(page))));
    if (line[1] !== mark) fail(`one Ctrl+Shift+V pasted ${line[1].length / mark.length} times: ${line[0]}`);
    if (errors.length) fail("the page threw: " + errors.join("; "));
  } finally {
    await context.close();
  }
}
