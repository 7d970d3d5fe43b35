#!/usr/bin/python3
"""The launcher entry, the icons and the AppStream metadata name each other
and the program, and every PNG is drawn at the size its folder says."""
import configparser
import os
import struct
import sys
import xml.etree.ElementTree as ET

APP_ID = "dev.zembu.desktop"


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def main():
    source, binary, sizes = sys.argv[1], sys.argv[2], [int(s) for s in sys.argv[3:]]
    faults = []
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(os.path.join(source, APP_ID + ".desktop"))
    e = entry["Desktop Entry"]
    if e.get("Exec", "").split()[0] != "zembu-desktop":
        faults.append("Exec does not start zembu-desktop: %r" % e.get("Exec"))
    if e.get("Icon") != APP_ID:
        faults.append("Icon %r is not %s" % (e.get("Icon"), APP_ID))
    if not os.path.isfile(os.path.join(source, APP_ID + ".svg")):
        faults.append("no scalable icon %s.svg" % APP_ID)
    # A scheme handler would promise to open what a link names.
    if "MimeType" in e:
        faults.append("MimeType given but no handler exists: %r" % e["MimeType"])
    for size in sizes:
        png = os.path.join(binary, "icons", "%dx%d" % (size, size), APP_ID + ".png")
        if not os.path.isfile(png):
            faults.append("missing %s" % png)
        elif png_size(png) != (size, size):
            faults.append("%s is %r, want %dx%d" % (png, png_size(png), size, size))
    meta = ET.parse(os.path.join(binary, APP_ID + ".metainfo.xml")).getroot()
    if meta.findtext("id") != APP_ID:
        faults.append("metainfo id %r" % meta.findtext("id"))
    if meta.findtext("launchable") != APP_ID + ".desktop":
        faults.append("metainfo launchable %r" % meta.findtext("launchable"))
    release = meta.find("releases/release")
    if release is None or "@" in release.get("version", "@") or "@" in release.get("date", "@"):
        faults.append("metainfo release not filled in")
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
