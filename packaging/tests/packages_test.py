#!/usr/bin/python3
"""The packaging scripts on the real build: the .deb's layout and control
fields, and the user install (install, refusal, reinstall, removal) in a
temporary home, with the archive signed by the test key."""
import json
import os
import subprocess
import sys
import tempfile

PROGRAMS = ["zembu-desktop", "zembu-desktop-bridge", "zembu-hook"]
APP_ID = "dev.zembu.desktop"


def run(args, env=None, ok=True):
    env = dict(env if env is not None else os.environ, ZEMBU_FAST_COMPRESSION="1")
    r = subprocess.run(args, capture_output=True, text=True, env=env, timeout=300, stdin=subprocess.DEVNULL)
    if ok and r.returncode != 0:
        raise SystemExit("%s: status %d\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r


def tree(root):
    """The files and links below root (folders left empty do not count)."""
    out = set()
    for d, dirs, files in os.walk(root):
        for n in files + [n for n in dirs if os.path.islink(os.path.join(d, n))]:
            out.add(os.path.relpath(os.path.join(d, n), root))
    return out


def check_deb(packaging, stage, out, faults):
    deb = run([os.path.join(packaging, "make-deb"), stage, out]).stdout.strip()
    listing = run(["dpkg-deb", "--contents", deb]).stdout
    for p in PROGRAMS:
        if "./opt/zembu/%s\n" % p not in listing:
            faults.append("deb: no /opt/zembu/%s" % p)
        if "./usr/bin/%s -> /opt/zembu/%s\n" % (p, p) not in listing:
            faults.append("deb: no /usr/bin/%s link" % p)
    for f in ["opt/zembu/.managed-by-package", "usr/share/applications/%s.desktop" % APP_ID, "usr/share/metainfo/%s.metainfo.xml" % APP_ID,
              "usr/share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
              "usr/share/icons/hicolor/256x256/apps/%s.png" % APP_ID, "usr/share/doc/zembu-desktop/copyright",
              "usr/share/man/man1/zembu-desktop.1.gz", "usr/share/man/man1/zembu-hook.1.gz"]:
        if "./%s\n" % f not in listing:
            faults.append("deb: no /%s" % f)
    if " root/root " not in listing or "/build" in listing:
        faults.append("deb: entries not owned by root or holding build paths")
    depends = run(["dpkg-deb", "--field", deb, "Depends"]).stdout
    for want in ["libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "openssh-client"]:
        if want not in depends:
            faults.append("deb Depends lacks %s: %s" % (want, depends))


def check_user_install(source, build, packaging, stage, out, faults):
    env = dict(os.environ, ZEMBU_UPDATE_SIGN=os.path.join(build, "test-tools", "zembu-update-sign"))
    key = os.path.join(source, "tools", "update_signing", "test_key.key")
    archive = run([os.path.join(packaging, "make-user-archive"), stage, out, key], env=env).stdout.strip()
    signature = open(archive + ".minisig").read()
    if not signature.startswith("untrusted comment:"):
        faults.append("archive signature is not minisign's: %r" % signature[:40])
    feed = json.load(open(archive + ".feed.json"))
    if feed["platforms"]["linux-x86_64"]["url"] != os.path.basename(archive):
        faults.append("feed entry names %r" % feed["platforms"]["linux-x86_64"]["url"])
    entries = set(run(["tar", "-tzf", archive]).stdout.split())
    if not set(PROGRAMS) <= entries or any(e.startswith(("/", "..")) for e in entries):
        faults.append("archive entries: %s" % sorted(entries)[:10])

    install = os.path.join(out, "zembu-install-user")
    home = tempfile.mkdtemp(dir=out)
    env = {"HOME": home, "PATH": os.environ["PATH"]}
    share = os.path.join(home, ".local", "share")
    app = os.path.join(share, "zembu")
    bindir = os.path.join(home, ".local", "bin")
    # Files beside the program folder that no install or removal may touch.
    mine = [os.path.join(share, APP_ID, "settings.json"), os.path.join(bindir, "my-tool"),
            os.path.join(share, "applications", "other.desktop")]
    for f in mine:
        os.makedirs(os.path.dirname(f), exist_ok=True)
        open(f, "w").write("mine\n")
    before = tree(home)

    run([install, archive], env=env)
    version = run([os.path.join(stage, "app", "zembu-desktop"), "--version"]).stdout
    for p in PROGRAMS:
        link = os.path.join(bindir, p)
        if os.path.realpath(link) != os.path.join(app, p):
            faults.append("%s leads to %s" % (link, os.path.realpath(link)))
    got = run([os.path.join(bindir, "zembu-desktop"), "--version"], env=env).stdout
    if got != version:
        faults.append("installed zembu-desktop --version: %r, want %r" % (got, version))
    entry = os.path.join(share, "applications", APP_ID + ".desktop")
    validate = run(["desktop-file-validate", entry], ok=False)
    if validate.returncode != 0:
        faults.append("installed entry: %s" % validate.stdout)
    if "Exec=%s\n" % os.path.join(bindir, "zembu-desktop") not in open(entry).read():
        faults.append("installed entry's Exec does not name the link")
    icon = os.path.join(share, "icons", "hicolor", "scalable", "apps", APP_ID + ".svg")
    if not os.path.isfile(icon):
        faults.append("no icon at %s" % icon)

    # A file of someone else's in the program folder: the folder is not swapped.
    stray = os.path.join(app, "notes.txt")
    open(stray, "w").write("not ours\n")
    r = run([install, archive], env=env, ok=False)
    if r.returncode != 1 or "not Zembu's (notes.txt)" not in r.stderr or not os.path.exists(stray):
        faults.append("install over a foreign file: status %d, %r" % (r.returncode, r.stderr))
    os.remove(stray)
    run([install, archive], env=env)

    # An archive without our programs is refused and changes nothing.
    bogus = os.path.join(out, "bogus.tar.gz")
    run(["tar", "-czf", bogus, "-C", os.path.dirname(mine[0]), "settings.json"])
    installed = tree(home)
    r = run([install, bogus], env=env, ok=False)
    if r.returncode != 1 or "holds no zembu-desktop" not in r.stderr or tree(home) != installed:
        faults.append("bogus archive: status %d, %r" % (r.returncode, r.stderr))

    run([install, "--uninstall"], env=env)
    if tree(home) != before:
        faults.append("after removal: left %s, missing %s" % (sorted(tree(home) - before), sorted(before - tree(home))))
    for f in mine:
        if open(f).read() != "mine\n":
            faults.append("%s changed" % f)


def main():
    source, build = sys.argv[1], sys.argv[2]
    packaging = os.path.join(source, "packaging")
    faults = []
    with tempfile.TemporaryDirectory() as work:
        stage = os.path.join(work, "stage")
        run([os.path.join(packaging, "stage-app"), build, stage])
        check_deb(packaging, stage, os.path.join(work, "out"), faults)
        check_user_install(source, build, packaging, stage, os.path.join(work, "out"), faults)
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
