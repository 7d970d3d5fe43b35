#!/usr/bin/python3
"""Each bridge folder includes only its own headers and those of the layers below it."""
import os
import re
import sys

LAYERS = ["gatewayapi", "exchange", "hostaccess", "terminal", "front"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^/"]+)/')


def main():
    root = sys.argv[1]
    faults = []
    for rank, layer in enumerate(LAYERS):
        folder = os.path.join(root, layer)
        for name in sorted(os.listdir(folder)):
            if not name.endswith((".hpp", ".cpp")):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) in LAYERS and LAYERS.index(m.group(1)) > rank:
                        faults.append("%s/%s:%d: %s reaches up into %s/" % (layer, name, number, layer, m.group(1)))
    extra = sorted(d for d in os.listdir(root)
                   if os.path.isdir(os.path.join(root, d)) and d not in LAYERS and d != "tests")
    if extra:
        faults.append("folders outside the layer list: " + ", ".join(extra))
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
