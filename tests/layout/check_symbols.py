#!/usr/bin/env python3
"""Checks that the library's objects use the symbols of folders below them only.

The include check (check_layers.py) sees which headers a file includes, not
which code it calls: a function declared in a low header and defined in a
high folder passes it. This check reads the built objects instead. Each
object's folder is the one under src/ in its path; every symbol an object
uses (nm: U) that another object defines (T, D, B, R: code and data, not the
weak copies of inline functions and templates, which come from headers and
are the include check's part) belongs to that object's folder, and a folder
may use the symbols of its own folder and of those listed before it in
check_layers.LAYERS, never of one listed after it.

Usage: check_symbols.py OBJECT...  (the objects of the bv_core target; an
argument may hold several, separated by ";", as $<TARGET_OBJECTS> gives them)
"""
import pathlib
import re
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from check_layers import LAYERS  # noqa: E402

# The folder under src/ and the file, from an object's path such as
# .../CMakeFiles/bv_core.dir/src/net/client.cpp.o
OBJECT = re.compile(r"/src/([a-z_0-9]+)/([^/]+)\.o$")
# nm -A: "FILE: VALUE TYPE NAME"; VALUE is blank for an undefined symbol.
LINE = re.compile(r"^(.*?): ?([0-9a-fA-F]+|\s+) ([A-Za-z]) (.+)$")
STRONG = set("TDBRGS")  # defined code and data (G, S: small data sections)


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                         check=False).stdout.splitlines()
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


def main() -> int:
    objects = [o for arg in sys.argv[1:] for o in arg.split(";") if o]
    if not objects:
        print("usage: check_symbols.py OBJECT... (the library's object files)")
        return 2
    rank = {name: i for i, name in enumerate(LAYERS)}
    folder_of = {}
    problems = []
    for o in objects:
        m = OBJECT.search(o)
        if m is None:
            problems.append(f"{o}: not under a folder of src/")
            continue
        if m.group(1) not in rank:
            problems.append(f"{o}: folder '{m.group(1)}' is not in the layer list")
            continue
        folder_of[o] = f"{m.group(1)}/{m.group(2)}"
    try:
        listing = subprocess.run(["nm", "-A", "--no-sort", *folder_of], capture_output=True,
                                 text=True, check=True).stdout
    except OSError as e:
        print(f"cannot run nm ({e}); it comes with binutils (apt-get install binutils)")
        return 2
    except subprocess.CalledProcessError as e:
        print(f"nm could not read the objects (build the library first):\n{e.stderr}")
        return 2
    defined_in = {}
    uses = []
    for line in listing.splitlines():
        m = LINE.match(line)
        if m is None:
            continue
        obj, kind, name = m.group(1), m.group(3), m.group(4)
        if kind == "U":
            uses.append((obj, name))
        elif kind in STRONG:
            defined_in.setdefault(name, obj)
    upward = {}
    for obj, name in uses:
        owner = defined_in.get(name)
        if owner is None or owner == obj:
            continue
        user_folder = folder_of[obj].split("/")[0]
        owner_folder = folder_of[owner].split("/")[0]
        if rank[owner_folder] > rank[user_folder]:
            upward.setdefault((folder_of[obj], folder_of[owner]), []).append(name)
    readable = demangle(sorted({n for names in upward.values() for n in names}))
    for (user, owner), names in sorted(upward.items()):
        for name in sorted(set(names)):
            problems.append(f"{user} uses {readable.get(name, name)} of {owner}, which sits above it")
    for p in problems:
        print(p)
    print(f"{len(problems)} upward symbol uses in {len(folder_of)} objects "
          f"({len(uses)} uses, {len(defined_in)} definitions read)")
    return 1 if problems or not defined_in else 0


if __name__ == "__main__":
    sys.exit(main())
