// The ends of a terminal that no retry can change, and a link that stalls.
// The ends: a session that ended with `exit`, a session name nobody has, a
// login the host refuses. Each is tried once and shown, never again by itself.
import { readdirSync, readFileSync, readlinkSync } from "node:fs";
import { fail, waitFor } from "./fixtures.mjs";

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function status(page) {
  return page.locator("#terminal-status");
}

async function connects(page) {
  return page.evaluate(() => window.zembuClient.view?.connects ?? 0);
}

async function ended(page, pattern, what) {
  await waitFor(what, async () => (await status(page).getAttribute("data-state")) === "ended", 30000).catch(async () =>
    fail(`${what}: the status says ${await status(page).textContent()} (${await connects(page)} connections)`));
  const panel = page.locator("#session-ended");
  if (await panel.isHidden()) fail(`${what}: no ended panel`);
  const text = await page.locator("#session-ended-text").textContent();
  if (!pattern.test(text)) fail(`${what}: the panel says ${text}`);
  for (const id of ["#session-reopen", "#session-new", "#session-others"]) {
    if (await page.locator(id).isHidden()) fail(`${what}: ${id} is missing`);
  }
}

// Long enough for several retries of the old schedule (0.5, 1, 2 s).
async function noMoreTries(page, what) {
  await pause(5000);
  const n = await connects(page);
  if (n !== 1) fail(`${what}: ${n} connections, want 1`);
}

async function addHost(page, target) {
  await page.fill("#add-host-target", target);
  await page.click("#add-host-button");
  await page.locator(`.host[data-host="${target}"]`).waitFor();
}

export async function linkEnds(page, desktop, tmux, { connected, typeLine, waitForText }) {
  await page.goto(desktop.url);
  await page.locator("#welcome").waitFor();
  await addHost(page, "devbox");
  const mux = encodeURIComponent("tmux:" + tmux.name);

  // `exit` ends the session: said once, not reopened.
  tmux.run("new-session", "-d", "-s", "bye", "-x", "100", "-y", "30");
  await page.goto(desktop.url + `session/bye?host=devbox&mux=${mux}`);
  await connected(page);
  await typeLine(page, "echo ready-$((3*5))");
  await waitForText(page, "the shell", /^ready-15/m);
  await typeLine(page, "exit");
  await ended(page, /^Session ended$/, "exit in the session");
  await noMoreTries(page, "exit in the session");

  // A name nobody has: one try, and the reason.
  await page.goto(desktop.url + `session/nobody-here?host=devbox&mux=${mux}`);
  await ended(page, /no such session/, "a missing session");
  await noMoreTries(page, "a missing session");

  // Reopen makes one more try, by hand.
  await page.click("#session-reopen");
  await waitFor("the second try", async () => (await connects(page)) === 2, 30000);
  await ended(page, /no such session/, "a missing session reopened");

  // A login the host refuses: one try, ssh's words shown.
  await addHost(page, "nobody@devbox");
  await page.goto(desktop.url + `session/work?host=${encodeURIComponent("nobody@devbox")}&mux=${mux}`);
  await ended(page, /Permission denied/, "a refused login");
  await noMoreTries(page, "a refused login");
}

// The desktop's bridge, found among its children.
function bridgePid(desktopPid) {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) !== desktopPid) continue;
      const exe = readlinkSync(`/proc/${entry}/exe`);
      if (exe.endsWith("/zembu-desktop-bridge")) return Number(entry);
    } catch {
      // Gone meanwhile.
    }
  }
  return fail("no bridge among the desktop's children");
}

// A link that stops answering is said to be stalled, and comes back by itself.
export async function linkStalls(page, desktop, tmux, { connected, typeLine, waitForText }) {
  await page.goto(desktop.url);
  await page.locator("#welcome").waitFor();
  await addHost(page, "devbox");
  const mux = encodeURIComponent("tmux:" + tmux.name);
  await page.goto(desktop.url + `session/work?host=devbox&mux=${mux}`);
  await freezeAndThaw(page, desktop, { connected, typeLine, waitForText }, "the session");
  // One pane of it, on tmux's control mode, as the tabs of a tmux window show them.
  const pane = tmux.run("list-panes", "-t", "work", "-F", "#{pane_id}").trim().split("\n")[0];
  await page.goto(desktop.url + `session/work?host=devbox&mux=${mux}&pane=${encodeURIComponent(pane)}`);
  await freezeAndThaw(page, desktop, { connected, typeLine, waitForText }, "the pane view");
}

async function freezeAndThaw(page, desktop, { connected, typeLine, waitForText }, what) {
  await connected(page);
  const tag = Math.random().toString(36).slice(2, 8);
  await typeLine(page, `echo before-${tag}-$((2*21))`);
  await waitForText(page, what, new RegExp(`^before-${tag}-42`, "m"));
  await waitFor(`${what}: the server's answer to a ping`, () => page.evaluate(() => window.zembuClient.view?.pongSeen === true), 30000);
  const pid = bridgePid(desktop.child.proc.pid);
  process.kill(pid, "SIGSTOP");
  try {
    await waitFor(`${what}: the stalled status`, async () => (await status(page).getAttribute("data-state")) === "stalled", 30000)
      .catch(async () => fail(`${what}: a frozen link still shows: ` + (await status(page).textContent())));
  } finally {
    process.kill(pid, "SIGCONT");
  }
  await connected(page);
  await typeLine(page, `echo after-${tag}-$((3*11))`);
  await waitForText(page, `${what}: output once the link is back`, new RegExp(`^after-${tag}-33`, "m"));
}
