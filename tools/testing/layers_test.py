#!/usr/bin/python3
"""Each program's folders include only their own headers and those of the layers below them.

Usage: layers_test.py SOURCE_ROOT PROGRAM

One table per program in PROGRAMS, each entry:
  "root":     the program's folder under the source root.
  "layers":   its folders from the bottom up, as include prefixes ("terminal/stream");
              a file may include its own layer and those listed before it. Every folder
              of the program that holds sources, apart from tests/, must be listed.
  "uses":     {other program: [its layers this one may include]}; an include that names
              another program's header outside that list is a fault.
  "confined": [(regular expression, [layers])]: an include whose name (quoted or in
              angle brackets) matches may appear only in the listed layers, e.g.
              (r"^(gtk|webkit2)/", ["platform"]), or in the files of a layer that match
              a pattern ("platform/gtk_*").
  "include_prefix": what the program's own includes start with when they name their
              headers from the source root ("shell/"); left out when they name them
              from the program's folder.
An include is resolved against this program's layers first (the header must exist
there), then against the programs it uses, as the compiler's include path does.
"""
import fnmatch
import os
import re
import sys

PROGRAMS = {
    "bridge": {
        "root": "bridge",
        "layers": ["gatewayapi", "exchange", "hostaccess", "terminal/protocol", "terminal/stream",
                   "terminal/panes", "terminal/pty", "front"],
    },
    "hook": {
        "root": "hook",
        "layers": ["listing", "agents", "front"],
        "uses": {"bridge": ["gatewayapi", "exchange", "hostaccess", "terminal/protocol", "terminal/stream",
                            "terminal/panes", "terminal/pty"]},
    },
    "shell": {
        "root": "shell",
        # Its sources name their headers from the source root ("shell/app/core/...").
        "include_prefix": "shell/",
        "layers": ["embedded_server/tools", "embedded_server", "page_scripts", "platform", "app/core", "app/boot",
                   "app/update", "app/commands", "app"],
        # GTK, WebKit and GLib stay in the platform's window files and its bus check.
        "confined": [(r"^(gtk|gdk|webkit2|jsc|gio|glib)[-/.]", ["platform/gtk_*", "platform/bus_name.cpp"])],
    },
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCES = (".hpp", ".cpp", ".h", ".c")


def layer_of(path, layers):
    """The longest layer that is a folder prefix of `path`, or None."""
    best = None
    for layer in layers:
        if path.startswith(layer + "/") and (best is None or len(layer) > len(best)):
            best = layer
    return best


def source_folders(root):
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if "tests" in rel.split(os.sep):
            dirs[:] = []
            continue
        if rel != "." and any(f.endswith(SOURCES) for f in files):
            yield rel.replace(os.sep, "/")


def check(source_root, name):
    table = PROGRAMS[name]
    root = os.path.join(source_root, table["root"])
    layers = table["layers"]
    uses = table.get("uses", {})
    prefix = table.get("include_prefix", "")
    confined = [(re.compile(p), allowed) for p, allowed in table.get("confined", [])]
    faults = []
    for folder in sorted(source_folders(root)):
        if folder not in layers:
            faults.append("%s/%s: a folder outside the layer list" % (table["root"], folder))
            continue
        rank = layers.index(folder)
        for file in sorted(os.listdir(os.path.join(root, folder))):
            if not file.endswith(SOURCES):
                continue
            where = "%s/%s/%s" % (table["root"], folder, file)
            with open(os.path.join(root, folder, file), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    quoted, header = m.group(1) == '"', m.group(2)
                    for pattern, allowed in confined:
                        if pattern.search(header) and not any(
                                folder == a or fnmatch.fnmatchcase(folder + "/" + file, a) for a in allowed):
                            faults.append("%s:%d: %s belongs in %s only" % (where, number, header, ", ".join(allowed)))
                    if not quoted:
                        continue
                    if prefix and header.startswith(prefix):
                        header = header[len(prefix):]
                    own = layer_of(header, layers)
                    if own and os.path.exists(os.path.join(root, header)):
                        if layers.index(own) > rank:
                            faults.append("%s:%d: %s reaches up into %s/" % (where, number, folder, own))
                        continue
                    for other, allowed in sorted(uses.items()):
                        other_table = PROGRAMS[other]
                        theirs = layer_of(header, other_table["layers"])
                        if theirs and os.path.exists(os.path.join(source_root, other_table["root"], header)):
                            if theirs not in allowed:
                                faults.append("%s:%d: %s reaches into %s's %s/" % (where, number, folder, other, theirs))
                            break
                    else:
                        for other, other_table in sorted(PROGRAMS.items()):
                            if other == name:
                                continue
                            theirs = layer_of(header, other_table["layers"])
                            if theirs and os.path.exists(os.path.join(source_root, other_table["root"], header)):
                                faults.append("%s:%d: %s reaches into %s/%s" % (where, number, folder, other, header))
    return faults


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in PROGRAMS:
        sys.exit("usage: layers_test.py SOURCE_ROOT {%s}" % "|".join(sorted(PROGRAMS)))
    faults = check(sys.argv[1], sys.argv[2])
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
