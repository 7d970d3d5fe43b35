// The web client's terminal in headless chromium: `seq 1 2000000` rendered
// through the page's own path (embedded server, bridge, ssh, tmux), with its
// GPU (WebGL) renderer and with xterm's standard DOM renderer, beside the
// same xterm.js fed by the node-pty + ws peer running the same ssh and tmux;
// keystroke-to-echo latency on both; the bundle's gzipped size; the time from
// loading a session's address to its first output.
//   node bench.mjs --bin BUILD/bin --web BUILD/web_client --modules NODE_MODULES --peer bench/pty/peer
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { Child, Desktop, HookDaemon, Sshd, Tmux, accepts, chromiumArgs, waitFor } from "../../shell/web/tests/fixtures.mjs";

const args = process.argv.slice(2);
const opt = (name) => args[args.indexOf(name) + 1];
const bin = opt("--bin");
const webDir = opt("--web");
const modules = opt("--modules");
const peerDir = opt("--peer");
const lines = Number(process.env.ZEMBU_BENCH_SEQ || 2000000);
const runs = Number(process.env.ZEMBU_BENCH_RUNS || 3);
const keystrokes = Number(process.env.ZEMBU_BENCH_KEYS || 200);

const require = createRequire(join(modules, "noop.js"));
const { chromium } = require("playwright-core");
const esbuild = require("esbuild");

const cleanups = [];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];

function bundleSize(dir) {
  let raw = 0;
  let gz = 0;
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (/\.(js|css|html|svg)$/.test(name)) {
        const bytes = readFileSync(p);
        raw += bytes.length;
        gz += gzipSync(bytes, { level: 9 }).length;
      }
    }
  };
  walk(dir);
  return { raw, gz };
}

// A plain ssh login and logout to the test's sshd, the floor of a remote
// terminal's first output (each terminal logs in over a connection of its own).
function loginTime(sshd) {
  const times = [];
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now();
    execFileSync(join(sshd.bin, "ssh"), ["devbox", "true"]);
    times.push(performance.now() - t0);
  }
  return median(times);
}

// In the page: run `seq`, and resolve once the line after it is parsed and drawn.
async function timeSeq(page, termExpr, inputExpr, n) {
  return page.evaluate(async ({ termExpr, inputExpr, n }) => {
    const term = eval(termExpr);
    const input = eval(inputExpr);
    const tag = Math.random().toString(36).slice(2, 8);
    const marker = "seq-done-" + tag;
    const done = new Promise((resolve) => {
      const sub = term.onWriteParsed(() => {
        const buf = term.buffer.active;
        const end = buf.baseY + buf.cursorY;
        for (let i = Math.max(0, end - 3); i <= end; i++) {
          if (buf.getLine(i)?.translateToString(true).trim() === marker) {
            sub.dispose();
            requestAnimationFrame(() => resolve(performance.now()));
            return;
          }
        }
      });
    });
    const t0 = performance.now();
    input(`seq 1 ${n}; echo seq-done-""${tag}\r`);
    return (await done) - t0;
  }, { termExpr, inputExpr, n });
}

// In the page, without any transport: `seq`'s output written straight into
// the terminal, timed until it is parsed and a frame is drawn. What the
// renderer costs on its own, beside the stream's own pace above.
async function timeReplay(page, termExpr, n) {
  return page.evaluate(async ({ termExpr, n }) => {
    const term = eval(termExpr);
    const parts = [];
    for (let i = 1; i <= n; i++) parts.push(i + "\r\n");
    const data = new TextEncoder().encode(parts.join(""));
    const t0 = performance.now();
    await new Promise((resolve) => term.write(data, () => requestAnimationFrame(resolve)));
    return performance.now() - t0;
  }, { termExpr, n });
}

// In the page: one character typed, timed until the shell's echo is parsed.
async function timeKeys(page, termExpr, inputExpr, count) {
  return page.evaluate(async ({ termExpr, inputExpr, count }) => {
    const term = eval(termExpr);
    const input = eval(inputExpr);
    const samples = [];
    for (let i = 0; i < count; i++) {
      for (const key of ["x", "\x7f"]) {
        const t0 = performance.now();
        await new Promise((resolve) => {
          const sub = term.onWriteParsed(() => {
            sub.dispose();
            resolve();
          });
          input(key);
        });
        samples.push(performance.now() - t0);
        await new Promise((r) => setTimeout(r, 2));
      }
    }
    return samples;
  }, { termExpr, inputExpr, count });
}

async function settle(page, termExpr, inputExpr) {
  // A prompt first, then nothing more for a while.
  await page.evaluate(async ({ termExpr, inputExpr }) => {
    const term = eval(termExpr);
    const input = eval(inputExpr);
    const tag = Math.random().toString(36).slice(2, 8);
    await new Promise((resolve) => {
      const sub = term.onWriteParsed(() => {
        const buf = term.buffer.active;
        for (let i = Math.max(0, buf.baseY + buf.cursorY - 3); i <= buf.baseY + buf.cursorY; i++) {
          if (buf.getLine(i)?.translateToString(true).trim() === "ready-" + tag) {
            sub.dispose();
            resolve();
          }
        }
      });
      input(`clear; echo ready-""${tag}\r`);
    });
  }, { termExpr, inputExpr });
  await page.waitForTimeout(500);
}

// Loads a session's address `runs` times; when each socket opened, its
// upgrade was answered and its first output arrived, from the load's start.
async function firstOutputs(page, url) {
  const all = [];
  for (let i = 0; i < runs; i++) {
    await page.goto(url);
    all.push(await waitFor("first output", () => page.evaluate(() => {
      const v = window.zembuClient?.view;
      return v?.firstDataAt ? { connect: v.connectAt, open: v.openAt, data: v.firstDataAt } : null;
    }), 30000, 10));
  }
  return all;
}

async function main() {
  if (await accepts(24543)) throw new Error("127.0.0.1:24543 is in use: the page's remote path needs no daemon there");
  const home = mkdtempSync("/tmp/zembu-web-bench.");
  cleanups.unshift(() => rmSync(home, { recursive: true, force: true }));
  const tmux = new Tmux("zwb" + process.pid, null, { home });
  tmux.run("new-session", "-d", "-s", "ours", "-x", "120", "-y", "32");
  tmux.run("new-session", "-d", "-s", "peer", "-x", "120", "-y", "32");
  tmux.run("new-session", "-d", "-s", "mixed", "-x", "120", "-y", "32");
  cleanups.unshift(() => tmux.kill());
  const sshd = await new Sshd().start();
  cleanups.unshift(() => sshd.stop());
  const desktop = await new Desktop({ bin, path: [sshd.bin, "/usr/bin", "/bin"].join(":"), home }).start();
  cleanups.unshift(() => desktop.stop());

  // The peer: node-pty running the same ssh and tmux attach, and its page.
  const peer = new Child("peer", process.execPath, [join(peerDir, "server.js"), join(sshd.bin, "ssh"), "-t", "devbox",
    "tmux", "-L", tmux.name, "attach", "-t"], { cwd: peerDir });
  cleanups.unshift(() => peer.stop());
  let peerOut = "";
  peer.proc.stdout.on("data", (d) => (peerOut += d));
  const peerPort = await waitFor("the peer", () => /"port":\s*(\d+)/.exec(peerOut)?.[1], 20000);
  const built = await esbuild.build({
    entryPoints: { peer: new URL("./peer_page.js", import.meta.url).pathname },
    bundle: true, minify: true, format: "esm", write: false, outdir: "/x", nodePaths: [modules], logLevel: "warning",
  });
  const files = Object.fromEntries(built.outputFiles.map((f) => [f.path.slice(3), f.contents]));
  const page_html = `<!doctype html><meta charset="utf-8"><link rel="stylesheet" href="/peer.css">
<style>html,body{margin:0;height:100%;background:#141619}#terminal{height:100%}</style><div id="terminal"></div><script type="module" src="/peer.js"></script>`;
  const server = createServer((req, res) => {
    const name = new URL(req.url, "http://x").pathname.slice(1);
    if (files[name]) {
      res.writeHead(200, { "content-type": name.endsWith(".js") ? "text/javascript" : "text/css" });
      res.end(files[name]);
    } else {
      res.writeHead(200, { "content-type": "text/html" });
      res.end(page_html);
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  cleanups.unshift(() => new Promise((r) => server.close(r)));

  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: [...chromiumArgs,
    // A page fulfilled by the bench counts as public to chromium, which then
    // refuses its socket to a loopback server.
    "--disable-features=LocalNetworkAccessChecks"] });
  cleanups.unshift(() => browser.close());
  const viewport = { width: 1200, height: 760 };

  const ours = await browser.newPage({ viewport });
  const firstOutput = await firstOutputs(ours, desktop.url + `session/ours?host=devbox&mux=tmux%3A${tmux.name}`);
  // The same host with its daemon on a port of its own, as the page leaves
  // a host it has set up: the terminal's lookups ride a kept relay.
  const remoteDaemon = await new HookDaemon({ bin, path: "/usr/bin:/bin", home: join(home, "remote-home"), loginHome: sshd.home }).start();
  cleanups.unshift(() => remoteDaemon.stop());
  const withDaemon = await firstOutputs(ours, desktop.url + `session/ours?host=devbox%23${remoteDaemon.port}&mux=tmux%3A${tmux.name}`);
  const oursTerm = "window.zembuClient.terminal";
  const oursInput = "(d) => window.zembuClient.view.send({type: 'input', data: d})";
  const size = await ours.evaluate(() => ({ cols: window.zembuClient.terminal.cols, rows: window.zembuClient.terminal.rows }));
  const theirs = await browser.newPage({ viewport });
  await theirs.goto(`http://127.0.0.1:${server.address().port}/?port=${peerPort}&session=peer&cols=${size.cols}&rows=${size.rows}`);
  await waitFor("the peer's first output", () => theirs.evaluate(() => window.bench?.firstDataAt), 30000);
  const peerTerm = "window.bench.term";
  const peerInput = "window.bench.input";
  // The peer's bare page on our transport (embedded server, bridge): served
  // under the embedded server's origin, which its terminal route requires.
  const mixed = await browser.newPage({ viewport });
  const origin = new URL(desktop.url).origin;
  await mixed.route((url) => url.origin === origin && ["/bench-peer", "/peer.js", "/peer.css"].includes(url.pathname), (route) => {
    const name = new URL(route.request().url()).pathname.slice(1);
    if (files[name]) route.fulfill({ contentType: name.endsWith(".js") ? "text/javascript" : "text/css", body: Buffer.from(files[name]) });
    else route.fulfill({ contentType: "text/html", body: page_html });
  });
  const mixedSocket = origin.replace("http:", "ws:") + `/gateway/v1/pty?host=devbox&mux=tmux%3A${tmux.name}&muxSession=mixed`;
  // Why its socket failed, if it does: the page itself says nothing.
  const socketErrors = [];
  mixed.on("websocket", (w) => w.on("socketerror", (e) => socketErrors.push(e)));
  await mixed.goto(`${origin}/bench-peer?ws=${encodeURIComponent(mixedSocket)}&cols=${size.cols}&rows=${size.rows}`);
  await waitFor("the bare page's first output on our transport", () => mixed.evaluate(() => window.bench?.firstDataAt), 30000)
    .catch((e) => { throw new Error([e.message, ...socketErrors].join("; ")); });
  const cols = [await ours.evaluate(() => window.zembuClient.terminal.cols), await theirs.evaluate(() => window.bench.term.cols)];

  const seqOurs = [];
  const seqOursDom = [];
  const seqPeer = [];
  const seqMixed = [];
  // The page's terminal drawn by the renderer named, switched in place.
  const useRenderer = async (kind) => {
    const got = await ours.evaluate(async (k) => {
      window.zembuClient.view.setRenderer(k);
      await new Promise((r) => requestAnimationFrame(r));
      return window.zembuClient.view.renderer;
    }, kind);
    if (got !== kind) throw new Error(`the page draws with ${got}, not ${kind}: ` + (await ours.evaluate(() => window.zembuClient.view.rendererFailure)));
  };
  const seqPaths = [[ours, oursTerm, oursInput, seqOurs, () => useRenderer("webgl")],
    [ours, oursTerm, oursInput, seqOursDom, () => useRenderer("dom")], [theirs, peerTerm, peerInput, seqPeer],
    [mixed, peerTerm, peerInput, seqMixed]];
  for (let i = 0; i < runs; i++) {
    // Each goes first in turn, so that none always meets another's leftovers.
    for (let k = 0; k < seqPaths.length; k++) {
      const [page, term, input, into, prepare] = seqPaths[(i + k) % seqPaths.length];
      await prepare?.();
      await settle(page, term, input);
      into.push(await timeSeq(page, term, input, lines));
    }
  }
  const replayOurs = [];
  const replayOursDom = [];
  const replayPeer = [];
  for (let i = 0; i < runs; i++) {
    await useRenderer("webgl");
    replayOurs.push(await timeReplay(ours, oursTerm, lines));
    await useRenderer("dom");
    replayOursDom.push(await timeReplay(ours, oursTerm, lines));
    replayPeer.push(await timeReplay(theirs, peerTerm, lines));
  }
  // The rest on the page's default renderer, on a screen of its own again.
  await useRenderer("webgl");
  await ours.evaluate(() => window.zembuClient.view.term.reset());
  await theirs.evaluate(() => window.bench.term.reset());
  await settle(ours, oursTerm, oursInput);
  const keysOurs = await timeKeys(ours, oursTerm, oursInput, keystrokes);
  await settle(theirs, peerTerm, peerInput);
  const keysPeer = await timeKeys(theirs, peerTerm, peerInput, keystrokes);
  const bundle = bundleSize(webDir);

  // This machine through the daemon: the same page and tmux server without
  // the ssh login that most of the remote wait is.
  await desktop.stop();
  const local = await new Desktop({ bin, path: [bin, "/usr/bin", "/bin"].join(":"), home }).start();
  cleanups.unshift(() => local.stop());
  await waitFor("the daemon", () => accepts(24543), 20000);
  const localOutput = await firstOutputs(ours, local.url + `session/ours?host=local&mux=tmux%3A${tmux.name}`);
  const login = loginTime(sshd);

  const ms = (x) => x.toFixed(1) + " ms";
  console.log(`terminal size: page ${cols[0]} columns, peer ${cols[1]} columns, ${size.rows} rows`);
  const runsOf = (xs) => xs.map((x) => x.toFixed(0)).join(", ");
  const ratios = (xs) => `ratio of the medians ${(median(xs) / median(seqPeer)).toFixed(2)}, ` +
    `median of the runs' ratios ${median(xs.map((x, i) => x / seqPeer[i])).toFixed(2)}`;
  console.log(`seq 1 ${lines} rendered: peer (xterm's DOM renderer) ${ms(median(seqPeer))} (runs ${runsOf(seqPeer)})`);
  console.log(`  page, WebGL renderer (the default): ${ms(median(seqOurs))} (runs ${runsOf(seqOurs)}); ${ratios(seqOurs)} (goal <= 0.60)`);
  console.log(`  page, standard DOM renderer: ${ms(median(seqOursDom))} (runs ${runsOf(seqOursDom)}); ${ratios(seqOursDom)} (goal <= 1.10)`);
  console.log(`  the same output written straight into the terminal, no transport: WebGL ${ms(median(replayOurs))} ` +
    `(runs ${runsOf(replayOurs)}), DOM ${ms(median(replayOursDom))} (runs ${runsOf(replayOursDom)}), ` +
    `the peer's page ${ms(median(replayPeer))} (runs ${runsOf(replayPeer)})`);
  console.log(`  the peer's bare page on our transport: ${ms(median(seqMixed))} (runs ${seqMixed.map((x) => x.toFixed(0)).join(", ")}); ` +
    `its runs' ratios to the peer: median ${median(seqMixed.map((x, i) => x / seqPeer[i])).toFixed(2)}`);
  console.log(`keystroke to echo: page p50 ${ms(pct(keysOurs, 50))} p99 ${ms(pct(keysOurs, 99))}; ` +
    `peer p50 ${ms(pct(keysPeer, 50))} p99 ${ms(pct(keysPeer, 99))} (goal: page p50 <= 5 ms)`);
  console.log(`bundle: ${(bundle.raw / 1024).toFixed(0)} KiB, ${(bundle.gz / 1024).toFixed(0)} KiB gzipped (goal < 400 KB)`);
  const describe = (what, all) => {
    const data = all.map((x) => x.data);
    console.log(`load to first terminal output, ${what}: median ${ms(median(data))} (runs ${data.map((x) => x.toFixed(0)).join(", ")}; goal < 500 ms); ` +
      `of it, median: socket opened at ${ms(median(all.map((x) => x.connect)))}, ` +
      `upgrade answered after ${ms(median(all.map((x) => x.open - x.connect)))}, first bytes ${ms(median(all.map((x) => x.data - x.open)))} later`);
  };
  describe("SSH host", firstOutput);
  describe("this machine (daemon)", localOutput);
  console.log(`for scale: \`ssh devbox true\` to the same sshd: median ${ms(login)}`);
  // A warm host: its shared login is up (every load after the first), so a
  // terminal costs no login of its own.
  const warmLine = (what, warm) => {
    const opened = warm.map((x) => x.data - x.connect);
    console.log(`open a session on a warm SSH host, ${what}, to its first output: median ${ms(median(opened))} ` +
      `(runs ${opened.map((x) => x.toFixed(0)).join(", ")}), ${(median(opened) / login).toFixed(2)} of the login (goal < 0.30); ` +
      `upgrade answered after ${ms(median(warm.map((x) => x.open - x.connect)))}; from the page's load: median ${ms(median(warm.map((x) => x.data)))}`);
  };
  warmLine("its daemon answering", withDaemon);
  warmLine("no daemon there", firstOutput.slice(1));
}

let status = 0;
try {
  await main();
} catch (err) {
  console.log("web bench failed: " + (err.stack || err));
  status = 1;
}
for (const fn of cleanups) {
  try {
    await fn();
  } catch (err) {
    console.log("cleanup: " + err.message);
    status = 1;
  }
}
process.exit(status);
