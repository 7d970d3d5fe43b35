#!/usr/bin/python3
"""The shell's children end with it, however it ends.

Scenarios start the real zembu-desktop (headless, or in a window under Xvfb)
with an empty HOME and no daemon, wait for its bridge, end the shell in one
way or another and check that no bridge is left running. Exit 77: skipped.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_e2e import (alive, base_env, child_named, fail, skip_unless_daemon_port_free,  # noqa: E402
                         wait_for, watch_sanitizer_reports)


def start(binary, home, headless, **popen):
    env = base_env(home, "/usr/bin:/bin")
    args = [binary]
    if headless:
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        args.append("--headless")
    return subprocess.Popen(args, env=env, **popen)


def gone_within(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not alive(pid):
            return True
        time.sleep(0.1)
    return False


def bridge_of(shell):
    return wait_for("the bridge", lambda: child_named(shell.pid, "zembu-desktop-bridge"))


def killed(args, headless, sig):
    """The shell dies by `sig` (SIGKILL: no clean-up of its own at all)."""
    home = tempfile.mkdtemp(prefix="zembu-e2e-home-")
    shell = start(args.binary, home, headless, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        bridge = bridge_of(shell)
        shell.send_signal(sig)
        status = shell.wait(timeout=60)
        if sig == signal.SIGHUP and headless and status != 0:
            fail("SIGHUP did not end the headless shell cleanly (status %d)" % status)
        if not gone_within(bridge, 10):
            os.kill(bridge, signal.SIGKILL)
            fail("the bridge outlived a shell ended by %s" % signal.Signals(sig).name)
    finally:
        if shell.poll() is None:
            shell.kill()
        shutil.rmtree(home, ignore_errors=True)


def closed_output(args):
    """`zembu-desktop --headless 2>&1 | head -1`: the reader goes away after one line."""
    home = tempfile.mkdtemp(prefix="zembu-e2e-home-")
    shell = start(args.binary, home, True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        url = None
        while url is None:
            line = shell.stdout.readline().decode(errors="replace")
            if not line:
                fail("the shell ended before naming its address")
            if line.startswith("Open ") and line.rstrip().endswith(" in a browser"):
                url = line[len("Open "):-len(" in a browser") - 1].rstrip()
        bridge = bridge_of(shell)
        shell.stdout.close()
        # Make the bridge log a warning, which the shell relays into the
        # closed pipe: a herdr sidebar change on a host whose ssh port is shut.
        try:
            urllib.request.urlopen(url + "gateway/v1/pty?host=127.0.0.1:1&mux=herdr&hideSidebar=1", timeout=30)
        except urllib.error.URLError:
            pass  # the answer does not matter
        time.sleep(2)
        if shell.poll() is not None:
            status = shell.returncode
            if not gone_within(bridge, 10):
                os.kill(bridge, signal.SIGKILL)
                fail("the shell ended (status %d) and left its bridge running" % status)
            fail("a closed output pipe ended the shell (status %d)" % status)
        shell.send_signal(signal.SIGTERM)
        if shell.wait(timeout=60) != 0:
            fail("SIGTERM did not end the shell cleanly")
        if not gone_within(bridge, 10):
            fail("the bridge outlived the shell")
    finally:
        if shell.poll() is None:
            shell.kill()
        shutil.rmtree(home, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=["headless-kill", "headless-hup", "headless-closed-output",
                                        "window-kill", "window-hup"])
    p.add_argument("--binary", required=True)
    args = p.parse_args()
    skip_unless_daemon_port_free()
    {"headless-kill": lambda: killed(args, True, signal.SIGKILL),
     "headless-hup": lambda: killed(args, True, signal.SIGHUP),
     "headless-closed-output": lambda: closed_output(args),
     "window-kill": lambda: killed(args, False, signal.SIGKILL),
     "window-hup": lambda: killed(args, False, signal.SIGHUP)}[args.scenario]()
    print("PASS", flush=True)


if __name__ == "__main__":
    watch_sanitizer_reports(main)
