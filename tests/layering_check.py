#!/usr/bin/python3
"""Checks that every include of a project header points down the layers.

A source file in src/<folder>/ may include headers of its own folder and of folders on a
lower layer only. Usage: layering_check.py [SRC_DIR]; exit status 1 lists every include
that points sideways or up.
"""

import pathlib
import re
import sys

# Each folder's layer; a folder may include only its own headers and those of a lower layer.
LAYERS = {
    "common": 0,
    "settings": 1,
    "onec": 1,
    "users": 1,
    "service": 1,
    "update": 1,
    "admin": 2,
    "tunnel": 2,
    "app": 3,
    "cli": 4,
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"', re.MULTILINE)


def violations(src_dir):
    found = []
    for path in sorted(src_dir.rglob("*")):
        if not path.is_file() or path.suffix not in (".hpp", ".cpp", ".h", ".ipp"):
            continue
        folder = path.relative_to(src_dir).parts[0]
        if folder not in LAYERS:
            if path.parent != src_dir:
                found.append(f"{path}: folder {folder!r} has no layer")
            continue
        text = path.read_text(encoding="utf-8")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            if target == folder:
                continue
            if target not in LAYERS:
                found.append(f"{path}:{line}: includes {target}/, which has no layer")
            elif LAYERS[target] >= LAYERS[folder]:
                found.append(f"{path}:{line}: {folder}/ includes {target}/, which is not below it")
    return found


def main(argv):
    src_dir = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    found = violations(src_dir)
    for line in found:
        print(line)
    if not found:
        print(f"layering: every include in {src_dir} points down")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
