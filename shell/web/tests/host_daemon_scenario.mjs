// Hosts without an answering daemon: one whose login PATH has zembu-hook
// (the bridge starts it and the page says so), and one with none (the page
// offers to install it, installs nothing before the yes, then lists the
// sessions through the daemon it installed and started).
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fail, waitFor } from "./fixtures.mjs";

// The zembu-hook daemons serving `port` on this machine (the hosts' machine).
export function daemonsOn(port) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let argv;
    try {
      argv = readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0");
    } catch {
      continue;
    }
    const at = argv.indexOf("--port");
    if (argv[0].endsWith("zembu-hook") && argv[1] === "serve" && at > 0 && argv[at + 1] === String(port)) found.push(Number(name));
  }
  return found;
}

async function addHost(page, target) {
  await page.fill("#add-host-target", target);
  await page.click("#add-host-button");
  await page.locator(`.host.active[data-host="${target}"]`).waitFor();
}

async function stateIs(page, want, what) {
  const box = page.locator("#host-daemon-state");
  await waitFor(what, async () => (await box.getAttribute("data-state")) === want, 60000).catch(async () =>
    fail(`${what}: the page says ${JSON.stringify(await page.locator("#host-daemon").textContent())}`));
  return (await box.textContent()) ?? "";
}

async function listed(page, tmux, what) {
  await page.locator(`#session-listing li.session[data-session="work"]`).first().waitFor({ timeout: 30000 }).catch(async () =>
    fail(`${what}: no sessions listed; the listing says ${JSON.stringify(await page.locator("#session-listing").textContent())}`));
}

export async function hostDaemons(page, desktop, tmux, { onpath: onPath, fresh, screenshot, canInstall }) {
  await page.goto(desktop.url);
  await page.locator("#welcome").waitFor();

  // zembu-hook on the host's login PATH, not running: started, then the sessions.
  await addHost(page, onPath.target);
  const started = await stateIs(page, "started", "the daemon on the login PATH started");
  if (!/^Started zembu-hook \d+\.\d+\.\d+ on /.test(started)) fail("the page says " + started);
  await listed(page, tmux, "after the start");
  await page.locator("#host-daemon-version").waitFor();
  const version = await page.locator("#host-daemon-version").textContent();
  if (!version.startsWith("zembu-hook ") || !version.endsWith(`on ${onPath.target}`)) fail("the version note says " + version);
  if (daemonsOn(onPath.port).length !== 1) fail("want one daemon on " + onPath.port + ", got " + daemonsOn(onPath.port));
  await screenshot(page, "daemon-1-started");

  // None there, and nothing here to copy: the page says why, and how to get one.
  if (!canInstall) {
    await addHost(page, fresh.target);
    await waitFor("the reason no install is offered", async () =>
      ((await page.locator("#host-daemon").textContent()) ?? "").includes("none can be installed from here"), 60000)
      .catch(async () => fail("the page says " + JSON.stringify(await page.locator("#host-daemon").textContent())));
    if (await page.locator("#install-daemon-offer").count()) fail("an install offered with nothing to copy");
    if (existsSync(join(fresh.home, ".local/bin/zembu-hook"))) fail("installed with nothing to copy");
    return;
  }

  // None there: an offer, and nothing installed before the yes.
  await addHost(page, fresh.target);
  await page.locator("#install-daemon-offer").waitFor({ timeout: 60000 }).catch(async () =>
    fail("no install offer; the page says " + JSON.stringify(await page.locator("#host-daemon").textContent())));
  const offer = await page.locator("#install-daemon-offer").textContent();
  if (!offer.includes(`${fresh.target} has no zembu-hook`) || !offer.includes("~/.local/bin/zembu-hook")) fail("the offer says " + offer);
  await page.locator("#listing-error").waitFor();
  await screenshot(page, "daemon-2-offer");
  await page.waitForTimeout(1000);
  if (existsSync(join(fresh.home, ".local/bin/zembu-hook"))) fail("installed before the user said yes");
  if (daemonsOn(fresh.port).length) fail("a daemon runs before the user said yes");

  await page.click("#install-daemon");
  const installed = await stateIs(page, "installed", "the install");
  if (!/^Installed zembu-hook \d+\.\d+\.\d+ on .*, and started it$/.test(installed)) fail("the page says " + installed);
  if (!existsSync(join(fresh.home, ".local/bin/zembu-hook"))) fail("nothing in ~/.local/bin of the host");
  await listed(page, tmux, "after the install");
  await page.locator("#host-daemon-version").waitFor();
  await screenshot(page, "daemon-3-installed");
}
