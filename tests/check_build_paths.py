#!/usr/bin/env python3
"""Fails when a program names a path of the machine it was built on, or a
folder that OpenSSL would search on the player's machine.

    check_build_paths.py --path DIR [--path DIR ...] FILE...
    check_build_paths.py @ARGS_FILE     (the same arguments, one a line)

Each FILE's bytes are searched for every DIR followed by a separator (as UTF-8
and as UTF-16 text, with / and with \\), and for OpenSSL's folders: the values
of its "OPENSSLDIR:", "ENGINESDIR:" and "MODULESDIR:" texts, which pass only
when they name no folder at all (a character that Windows allows in no name),
and the names of its default module folders. On Windows a path of the build
machine is a folder on the current drive, which any user may create and fill.
Prints "PASS name" or "FAIL name: why" per file and exits non-zero when one
failed.
"""

import argparse
import os
import re
import sys

OPENSSL_FOLDER = re.compile(rb'(OPENSSLDIR|ENGINESDIR|MODULESDIR): "([^"\0]*)"')
OPENSSL_DEFAULT_FOLDERS = [b"engines-3", b"ossl-modules"]
# A name holding one of these is no file or folder on Windows.
NOT_IN_NAMES = set(b'<>"|?*') | set(range(32))


def forms(path):
    """The byte strings under which a folder's path can stand in a program."""
    texts = set()
    for p in {path, os.path.realpath(path)}:
        p = p.rstrip("/")
        if len(p) < 2:
            continue  # "/" is a prefix of every path
        for sep in ("/", "\\"):
            texts.add(p.replace("/", sep) + sep)
    out = set()
    for t in texts:
        out.add(t.encode("utf-8"))
        out.add(t.encode("utf-16-le"))
    return out


def problems(data, paths):
    found = []
    for path in paths:
        for needle in forms(path):
            at = data.find(needle)
            if at >= 0:
                end = at + len(needle)
                while end < len(data) and end - at < 200 and data[end] >= 32 and data[end] < 127:
                    end += 1
                text = data[at:end].decode("utf-8", "replace") if b"\0" not in needle else path
                if f"holds a path of the build machine: {text}" not in found:
                    found.append(f"holds a path of the build machine: {text}")
                break
    for match in OPENSSL_FOLDER.finditer(data):
        name, value = match.group(1).decode(), match.group(2)
        if not any(c in NOT_IN_NAMES for c in value):
            found.append(f"OpenSSL's {name} is a folder it would search: {value.decode('utf-8', 'replace')}")
    for folder in OPENSSL_DEFAULT_FOLDERS:
        if folder in data:
            found.append(f"holds OpenSSL's module folder name {folder.decode()}")
    return found


def main():
    parser = argparse.ArgumentParser(fromfile_prefix_chars="@")
    parser.add_argument("--path", action="append", default=[], help="a folder of the build machine")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    failed = False
    for name in args.files:
        label = name
        try:
            with open(name, "rb") as f:
                data = f.read()
        except OSError as e:
            print(f"FAIL {label}: cannot be read: {e}")
            failed = True
            continue
        found = problems(data, [p for p in args.path if p])
        if found:
            print(f"FAIL {label}: " + "; ".join(found))
            failed = True
        else:
            print(f"PASS {label}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
