// Real programs for the browser tests: a loopback sshd whose every host name
// leads to it, a tmux server of the test's own, and the desktop program in
// its headless mode as `make run` starts it.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { userInfo } from "node:os";
import { join } from "node:path";

export class TestFailure extends Error {}

// Chromium as tests and benchmarks start it: nothing it does on its own
// (component updates, sync, first-run pages, QUIC probes) may leave this
// machine, and WebGL runs on SwiftShader without a GPU, as the terminal's
// renderer uses it.
export const chromiumArgs = [
  "--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--no-first-run", "--disable-quic", "--disable-domain-reliability", "--disable-client-side-phishing-detection",
  "--enable-unsafe-swiftshader",
  // Whatever else it would look up (sign-in, autofill) resolves nowhere.
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
];

// Throws, so the clean-ups still stop every program the test started.
export function fail(message) {
  throw new TestFailure(message);
}

export async function waitFor(what, predicate, limitMs = 30000, stepMs = 100) {
  const deadline = Date.now() + limitMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await predicate();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, stepMs));
  }
  throw new Error(`timed out waiting for ${what}` + (last instanceof Error ? ` (${last.message})` : ""));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function accepts(port) {
  return new Promise((resolve) => {
    const c = connect({ host: "127.0.0.1", port });
    c.once("connect", () => {
      c.destroy();
      resolve(true);
    });
    c.once("error", () => resolve(false));
  });
}

// A child whose end is watched: a crash or a signal nobody sent fails the test.
export class Child {
  constructor(name, program, args, options) {
    this.name = name;
    this.proc = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
    this.stopping = false;
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve({ code, signal })));
    this.exited.then(({ code, signal }) => {
      if (!this.stopping) {
        console.log(`${name} ended by itself: code ${code} signal ${signal}`);
        this.unexpected = true;
      }
    });
    this.stderr = "";
    this.proc.stderr.on("data", (d) => {
      this.stderr += d;
      if (this.stderr.length > 200000) this.stderr = this.stderr.slice(-100000);
    });
  }

  // Stops the child with `signal` and checks it ended with status 0.
  async stop(signal = "SIGTERM", limitMs = 20000) {
    this.stopping = true;
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    this.proc.kill(signal);
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), limitMs);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

export class Sshd {
  // `hosts`: names that reach this sshd on a port of their own, where ssh
  // sessions get the given PATH instead of sshd's, e.g. {notmux: "/x:/y"},
  // or more of their environment, e.g. {box: {PATH: "/x", HOME: "/h"}}
  // (values without white space or quotes).
  // `logins`: names that reach this sshd on a port of their own whose
  // login asks: {name: {password}} by password, {name: {password, otp: true}}
  // by keyboard-interactive, {name: {newKey: true}} a host key ssh has not
  // seen. With a password sshd runs in a mount namespace of its own where
  // that password is the user's (this machine's files stay as they are).
  constructor({ hosts = {}, logins = {} } = {}) {
    this.hosts = hosts;
    this.logins = logins;
  }

  async start() {
    this.dir = mkdtempSync("/tmp/zembu-web-sshd.");
    chmodSync(this.dir, 0o700);
    this.bin = join(this.dir, "bin");
    mkdirSync(this.bin);
    // Every login's HOME, so the login shell runs none of this machine's
    // user's startup files (for one, pyenv's init waits a minute on a lock
    // a killed rehash left).
    this.home = join(this.dir, "home");
    mkdirSync(this.home);
    const keygen = (name) => execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", join(this.dir, name)]);
    keygen("host_key");
    keygen("user_key");
    writeFileSync(join(this.dir, "authorized_keys"), readFileSync(join(this.dir, "user_key.pub")), { mode: 0o600 });
    writeFileSync(join(this.dir, "known_hosts"), "zembu-test-sshd " + readFileSync(join(this.dir, "host_key.pub")));
    if (process.getuid() === 0) mkdirSync("/run/sshd", { recursive: true });
    const passwords = [...new Set(Object.values(this.logins).map((l) => l.password).filter(Boolean))];
    if (passwords.length > 1) throw new Error("one password for all the logins of a test sshd");
    const withPam = passwords.length === 1;
    if (withPam) {
      const hash = execFileSync("openssl", ["passwd", "-6", "-stdin"], { input: passwords[0] + "\n", encoding: "utf8" }).trim();
      const user = userInfo().username;
      const others = readFileSync("/etc/shadow", "utf8").split("\n").filter((l) => l && !l.startsWith(user + ":"));
      writeFileSync(join(this.dir, "shadow"), [...others, `${user}:${hash}:19000:0:99999:7:::`, ""].join("\n"), { mode: 0o600 });
      writeFileSync(join(this.dir, "pam-sshd"), "auth required pam_unix.so\naccount required pam_permit.so\nsession required pam_permit.so\npassword required pam_deny.so\n");
    }
    for (let attempt = 0; attempt < 5 && !this.child; attempt++) {
      const port = await freePort();
      this.hostPorts = {};
      for (const name of [...Object.keys(this.hosts), ...Object.keys(this.logins)]) this.hostPorts[name] = await freePort();
      const sessionEnv = (v) => Object.entries(typeof v === "string" ? { PATH: v } : v).map(([k, x]) => `${k}=${x}`).join(" ");
      // A Match block's SetEnv takes the place of the global one: HOME goes in each.
      const perHost = Object.entries(this.hostPorts).flatMap(([name, p]) => {
        if (this.hosts[name]) {
          const env = typeof this.hosts[name] === "string" ? { PATH: this.hosts[name] } : this.hosts[name];
          return [`Match LocalPort ${p}`, `  SetEnv ${sessionEnv({ HOME: this.home, ...env })}`];
        }
        const l = this.logins[name];
        if (!l.password) return [];
        return [`Match LocalPort ${p}`, `  AuthenticationMethods ${l.otp ? "keyboard-interactive" : "password"}`];
      });
      writeFileSync(join(this.dir, "sshd_config"), [
        `Port ${port}`, ...Object.values(this.hostPorts).map((p) => `Port ${p}`), "ListenAddress 127.0.0.1", `HostKey ${this.dir}/host_key`, `PidFile ${this.dir}/sshd.pid`,
        `AuthorizedKeysFile ${this.dir}/authorized_keys`, "StrictModes no",
        ...(withPam
          ? ["UsePAM yes", "PasswordAuthentication yes", "KbdInteractiveAuthentication yes", "PermitRootLogin yes"]
          : ["UsePAM no", "PasswordAuthentication no", "KbdInteractiveAuthentication no", "PermitRootLogin prohibit-password"]),
        "PubkeyAuthentication yes",
        "AllowTcpForwarding yes", "PermitTTY yes", "LogLevel ERROR", "MaxSessions 50", "MaxStartups 50:30:100",
        "PrintMotd no", `SetEnv HOME=${this.home}`, ...perHost, "",
      ].join("\n"), { mode: 0o600 });
      const sshdArgs = ["-D", "-e", "-f", join(this.dir, "sshd_config")];
      const child = withPam
        ? new Child("sshd", "unshare", ["-m", "--", "/bin/sh", "-c",
          `mount --bind '${this.dir}/shadow' /etc/shadow && mount --bind '${this.dir}/pam-sshd' /etc/pam.d/sshd && exec "$0" "$@"`,
          "/usr/sbin/sshd", ...sshdArgs], {})
        : new Child("sshd", "/usr/sbin/sshd", sshdArgs, {});
      const ports = [port, ...Object.values(this.hostPorts)];
      const up = await waitFor("sshd", async () => child.proc.exitCode === null && (await Promise.all(ports.map(accepts))).every(Boolean), 10000)
        .catch(() => false);
      if (up) {
        this.child = child;
        this.port = port;
      } else {
        await child.stop("SIGKILL");
      }
    }
    if (!this.child) throw new Error("sshd did not start");
    writeFileSync(join(this.dir, "ssh_config"), [
      ...Object.entries(this.hostPorts).flatMap(([name, p]) => [`Host ${name}`, `  Port ${p}`,
        ...(this.logins[name]?.password ? ["  PubkeyAuthentication no"] : []),
        ...(this.logins[name]?.newKey
          ? [`  UserKnownHostsFile ${this.dir}/known_hosts_${name}`, `  HostKeyAlias ${name}-sshd`, "  StrictHostKeyChecking ask"]
          : [])]),
      // A name nothing resolves, as an unknown host's: its empty label fails
      // inside the resolver, so no lookup leaves this machine.
      "Host *.invalid", "  HostName nowhere..invalid",
      "Host *", "  HostName 127.0.0.1", `  Port ${this.port}`, `  User ${userInfo().username}`,
      `  IdentityFile ${this.dir}/user_key`, "  IdentitiesOnly yes", `  UserKnownHostsFile ${this.dir}/known_hosts`,
      "  GlobalKnownHostsFile /dev/null", "  HostKeyAlias zembu-test-sshd", "  StrictHostKeyChecking yes",
      "  LogLevel ERROR", "",
    ].join("\n"), { mode: 0o600 });
    writeFileSync(join(this.bin, "ssh"), `#!/bin/sh\nexec /usr/bin/ssh -F '${this.dir}/ssh_config' "$@"\n`, { mode: 0o755 });
    return this;
  }

  async stop() {
    if (this.child) {
      const { code, signal } = await this.child.stop("SIGTERM");
      if (this.child.unexpected) fail(`sshd ended early (code ${code}, signal ${signal})`);
    }
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }
}

// A folder that stands for /usr/bin without the named programs: a PATH of
// a host where they are not installed.
export function binWithout(dir, ...missing) {
  mkdirSync(dir, { recursive: true });
  for (const name of readdirSync("/usr/bin")) if (!missing.includes(name)) symlinkSync(join("/usr/bin", name), join(dir, name));
  return dir;
}

// The host daemon on a port of its own, as on a remote host: the bridge
// reaches it through ssh with the gateway port of the target (host#PORT).
// `loginHome`: the HOME an ssh login to that host gets (Sshd's `home`).
export class HookDaemon {
  constructor({ bin, path, home, loginHome }) {
    this.bin = bin;
    this.path = path;
    this.home = home;
    this.loginHome = loginHome;
  }

  async start() {
    this.port = await freePort();
    // Its token where an ssh login of this user looks for it.
    const env = { HOME: this.home, PATH: this.path, LANG: "C.UTF-8", USER: userInfo().username, XDG_RUNTIME_DIR: join(this.home, "run"),
      XDG_DATA_HOME: join(this.loginHome, ".local/share") };
    mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
    this.child = new Child("zembu-hook", join(this.bin, "zembu-hook"), ["serve", "--port", String(this.port)], { env });
    let out = "";
    this.child.proc.stdout.on("data", (d) => (out += d));
    await waitFor("zembu-hook to listen", () => {
      if (this.child.proc.exitCode !== null) throw new Error("zembu-hook ended: " + this.child.stderr.slice(-2000));
      return out.includes(`listening on 127.0.0.1:${this.port}`);
    }, 20000);
    return this;
  }

  async stop() {
    if (!this.child) return;
    const { code, signal } = await this.child.stop("SIGTERM");
    if (this.child.unexpected || code !== 0) fail(`zembu-hook ended with code ${code} signal ${signal}: ` + this.child.stderr.slice(-2000));
  }
}

// A tmux server of the test's own (tmux -L NAME), on the "remote" side,
// which is this machine reached through the test sshd.
export class Tmux {
  // `tmpdir`: a TMUX_TMPDIR of the test's own, else tmux's default folder.
  // `home`: the HOME of a server this starts, so its shells run none of this
  // machine's user's startup files (they may take seconds, or wait a minute
  // on a lock another program left).
  constructor(name, tmpdir = null, { home } = {}) {
    this.name = name;
    this.tmpdir = tmpdir;
    this.env = { ...process.env };
    delete this.env.TMUX;
    delete this.env.TMUX_TMPDIR;
    if (tmpdir) this.env.TMUX_TMPDIR = tmpdir;
    if (home) this.env.HOME = home;
  }

  run(...args) {
    return execFileSync("tmux", ["-L", this.name, ...args], { env: this.env, encoding: "utf8" });
  }

  // Ends the server, then waits for its panes' programs: a shell saves its
  // history as it goes, which must not land in a folder being removed.
  async kill() {
    let pids = [];
    try {
      pids = this.run("list-panes", "-a", "-F", "#{pane_pid}").split("\n").filter(Boolean).map(Number);
      this.run("kill-server");
    } catch {
      // Already gone.
    }
    rmSync(`${this.tmpdir ?? "/tmp"}/tmux-${process.getuid()}/${this.name}`, { force: true });
    await waitFor(`the programs of tmux server ${this.name} to end`, () => pids.every((pid) => !running(pid)), 20000);
  }
}

// A zombie has ended: only its parent's wait is missing.
function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat[stat.lastIndexOf(")") + 2] !== "Z";
  } catch {
    return false;
  }
}

// zembu-desktop without a display, with a home of its own: prints the
// address of its embedded server once the bridge and the server are up.
export class Desktop {
  // `env`: more variables for the desktop and what it starts.
  constructor({ bin, path, home, env = {} }) {
    this.bin = bin;
    this.path = path;
    this.home = home;
    this.extraEnv = env;
  }

  async start() {
    const env = {
      HOME: this.home,
      PATH: this.path,
      XDG_RUNTIME_DIR: join(this.home, "run"),
      XDG_DATA_HOME: join(this.home, ".local/share"),
      XDG_CONFIG_HOME: join(this.home, ".config"),
      LANG: "C.UTF-8",
      USER: userInfo().username,
      SHELL: "/bin/sh",
      ...this.extraEnv,
    };
    mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
    // What a program the desktop starts sees, for a test that starts one in its place.
    this.childEnv = env;
    this.child = new Child("zembu-desktop", join(this.bin, "zembu-desktop"), ["--headless"], { env });
    this.stdout = "";
    this.child.proc.stdout.on("data", (d) => (this.stdout += d));
    this.url = await waitFor("the desktop's address", () => {
      if (this.child.proc.exitCode !== null) throw new Error("zembu-desktop ended: " + this.child.stderr.slice(-2000));
      const m = /Open (http:\/\/127\.0\.0\.1:\d+\/) in a browser/.exec(this.stdout);
      return m ? m[1] : null;
    }, 30000);
    return this;
  }

  // Ctrl-C, as a user stops `make run`: the program must end with status 0.
  async stop() {
    if (!this.child) return;
    const { code, signal } = await this.child.stop("SIGINT", 30000);
    if (this.child.unexpected) fail("zembu-desktop ended by itself: " + this.child.stderr.slice(-2000));
    if (code !== 0) fail(`zembu-desktop ended with code ${code} signal ${signal}: ` + this.child.stderr.slice(-2000));
  }
}
