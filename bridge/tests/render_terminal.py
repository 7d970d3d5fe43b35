#!/usr/bin/python3
"""Feeds a terminal stream's bytes to a VT emulator and prints what a user
would see: the scroll-back, then the screen, one line each (trailing blanks cut).

render_terminal.py FILE COLS ROWS
"""
import sys

import pyte


def main():
    path, cols, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    screen = pyte.HistoryScreen(cols, rows, history=1_000_000)
    stream = pyte.ByteStream(screen)
    with open(path, "rb") as f:
        stream.feed(f.read())
    out = sys.stdout
    for line in screen.history.top:
        out.write("".join(line[x].data for x in range(cols)).rstrip() + "\n")
    for line in screen.display:
        out.write(line.rstrip() + "\n")


if __name__ == "__main__":
    main()
