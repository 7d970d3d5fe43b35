#!/usr/bin/python3
"""`cmake --install` into a fresh prefix puts every program in bin/, runnable."""
import os
import subprocess
import sys
import tempfile


def main():
    build, programs = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        bindir = os.path.join(prefix, "bin")
        faults = []
        for name in programs:
            path = os.path.join(bindir, name)
            if not (os.path.isfile(path) and os.access(path, os.X_OK)):
                faults.append("%s is missing from %s" % (name, bindir))
        hook = os.path.join(bindir, "zembu-hook")
        if os.path.exists(hook):
            run = subprocess.run([hook, "--help"], capture_output=True, text=True, timeout=30)
            if run.returncode != 0 or "serve" not in run.stdout:
                faults.append("installed zembu-hook --help: status %d" % run.returncode)
        for fault in faults:
            print(fault)
        sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
