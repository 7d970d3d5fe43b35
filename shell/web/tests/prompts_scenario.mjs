// ssh's questions in the page's dialog: a password (once for every terminal
// of its host), a one-time code by keyboard-interactive, a host key ssh has
// not seen (with its fingerprint), and a cancel that ends the login.
import { fail, waitFor } from "./fixtures.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function sessionUrl(desktop, host, tmux) {
  return new URL(`/session/work?host=${encodeURIComponent(host)}&mux=${encodeURIComponent("tmux:" + tmux.name)}`, desktop.url).href;
}

// Adds the host as a user would: its listing starts the login.
async function addHost(page, desktop, host) {
  await page.goto(desktop.url);
  await page.fill("#add-host-target", host);
  await page.click("#add-host-button");
}

async function dialogFor(page, host, kind) {
  const dialog = page.locator(`dialog#ssh-prompt[data-host="${host}"]`);
  await dialog.waitFor({ timeout: 30000 }).catch(async () =>
    fail(`no ssh prompt for ${host}; the page says ${(await page.locator("main").textContent()).slice(0, 400)}`));
  const got = await dialog.getAttribute("data-kind");
  if (got !== kind) fail(`the prompt for ${host} is a ${got}, not a ${kind}`);
  return dialog;
}

async function noPromptFor(page, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await page.locator("dialog#ssh-prompt").count()) fail("a second prompt: " + (await page.locator("#ssh-prompt-text").textContent()));
    await sleep(100);
  }
}

// The host list's dot for `host`, from the bridge's view of its login.
async function dotSays(page, host, state) {
  const dot = page.locator(`.host[data-host="${host}"] .dot`);
  await waitFor(`${host}'s dot to say ${state}`, async () => (await dot.getAttribute("data-reach")) === state, 40000)
    .catch(async () => fail(`${host}'s dot says ${await dot.getAttribute("data-reach")}, not ${state}`));
}

export async function sshPrompts(page, desktop, tmux, { connected, typeLine, waitForText, screenshot, password }) {
  // A password: asked once, however many terminals follow.
  await addHost(page, desktop, "pwbox");
  const dialog = await dialogFor(page, "pwbox", "secret");
  const text = await page.locator("#ssh-prompt-text").textContent();
  if (!/password/.test(text)) fail("the password prompt says " + JSON.stringify(text));
  await screenshot(page, "prompt-1-password");
  await page.locator("#ssh-prompt-input").fill(password);
  await page.keyboard.press("Enter");
  await dialog.waitFor({ state: "detached" });
  await page.goto(sessionUrl(desktop, "pwbox", tmux));
  await connected(page);
  await typeLine(page, "echo pw-$((6*7))");
  await waitForText(page, "output on the password host", /^pw-42/m);
  await dotSays(page, "pwbox", "connected");
  for (let i = 0; i < 2; i++) {
    await page.reload();
    await connected(page);
    await noPromptFor(page, 1500);
  }
  // What the page keeps holds no password.
  const kept = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  if (kept.includes(password)) fail("the page stored the password");

  // Keyboard-interactive (PAM's own question).
  await addHost(page, desktop, "otpbox");
  await dialogFor(page, "otpbox", "secret");
  await page.locator("#ssh-prompt-input").fill(password);
  await page.locator("#ssh-prompt-send").click();
  await page.goto(sessionUrl(desktop, "otpbox", tmux));
  await connected(page);
  await noPromptFor(page, 1000);

  // A host key ssh has not seen: its fingerprint, and the user's yes.
  await addHost(page, desktop, "newkey");
  await dialogFor(page, "newkey", "hostkey");
  const keyText = await page.locator("#ssh-prompt-text").textContent();
  if (!/key fingerprint is SHA256:/.test(keyText)) fail("the host key prompt says " + JSON.stringify(keyText));
  await screenshot(page, "prompt-2-hostkey");
  await page.locator("#ssh-prompt-send").click();
  await page.goto(sessionUrl(desktop, "newkey", tmux));
  await connected(page);
  await noPromptFor(page, 1000);

  // Cancelled: the login ends saying so, and nothing asks again.
  await addHost(page, desktop, "pwbox2");
  await dialogFor(page, "pwbox2", "secret");
  // A page loaded meanwhile is asked the same question.
  await page.goto(sessionUrl(desktop, "pwbox2", tmux));
  await dialogFor(page, "pwbox2", "secret");
  await dotSays(page, "pwbox2", "asking");
  await page.locator("#ssh-prompt-cancel").click();
  await waitFor("the cancelled login's end", async () =>
    (await page.locator("#terminal-status").getAttribute("data-state")) === "ended", 30000)
    .catch(async () => fail("after a cancel the terminal says " + (await page.locator("#terminal-status").textContent())));
  const status = await page.locator("#terminal-status").textContent();
  if (!status.includes("cancelled at its prompt")) fail("after a cancel the terminal says " + JSON.stringify(status));
  await noPromptFor(page, 2000);
  await dotSays(page, "pwbox2", "refused");
}
