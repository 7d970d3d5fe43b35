#!/usr/bin/python3
"""--help and --version of the three programs, run for real without a display."""
import os
import subprocess
import sys


def main():
    bindir, version = sys.argv[1], sys.argv[2]
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    # (program, arguments, exit status, text standard output must hold,
    #  whether standard error must stay empty)
    cases = [
        ("zembu-desktop", ["--help"], 0, "--headless", True),
        ("zembu-desktop", ["-h"], 0, "--version", True),
        ("zembu-desktop", ["--version"], 0, "zembu-desktop %s\n" % version, True),
        ("zembu-desktop", ["--headless", "--version"], 0, "zembu-desktop %s\n" % version, True),
        ("zembu-desktop-bridge", ["--help"], 0, "-listen string", True),
        ("zembu-desktop-bridge", ["-h"], 0, "-control-dir string", True),
        ("zembu-desktop-bridge", ["--version"], 0, "zembu-desktop-bridge %s\n" % version, True),
        # The Go-style single-dash flags keep working.
        ("zembu-desktop-bridge", ["-version"], 0, "zembu-desktop-bridge %s\n" % version, True),
        ("zembu-desktop-bridge", ["-listen", "127.0.0.1:0", "-version"], 0, "zembu-desktop-bridge", True),
        ("zembu-desktop-bridge", ["--bogus"], 2, "", False),
        ("zembu-hook", ["--help"], 0, "serve [--port N]", True),
        ("zembu-hook", ["help"], 0, "version | --version", True),
        ("zembu-hook", ["serve", "--help"], 0, "serve [--port N]", True),
        ("zembu-hook", ["--version"], 0, "zembu-hook %s\n" % version, True),
        ("zembu-hook", ["version"], 0, "zembu-hook %s\n" % version, True),
        ("zembu-hook", [], 2, "", False),
        ("zembu-hook", ["bogus"], 2, "", False),
    ]
    faults = []
    for program, args, status, want_out, quiet in cases:
        run = subprocess.run([os.path.join(bindir, program)] + args, capture_output=True, text=True,
                             env=env, timeout=60, stdin=subprocess.DEVNULL)
        where = "%s %s" % (program, " ".join(args))
        if run.returncode != status:
            faults.append("%s: status %d, want %d; stderr: %s" % (where, run.returncode, status, run.stderr))
        if want_out not in run.stdout or (want_out.endswith("\n") and run.stdout != want_out):
            faults.append("%s: standard output %r lacks %r" % (where, run.stdout, want_out))
        if quiet and run.stderr:
            faults.append("%s: wrote to standard error: %r" % (where, run.stderr))
        if not quiet and not run.stderr:
            faults.append("%s: refused without saying why" % where)
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
