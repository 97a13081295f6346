#!/usr/bin/env python3
"""Checks that every source folder uses only the layers below it.

The folders are layers, lowest first (docs/ARCHITECTURE.md draws them):

    runtime  core  memory  text  values  lexer  datatypes  evaluator  parse
    services  natives  (library console gui)  startup

A file may include headers of its own folder and of any folder below it;
library/, console/ and gui/ form one layer together and may include each
other; startup/, the composition root, sits above them all. A subfolder
(gui/terminal/, the rooms of services/: services/images/, services/net/,
...) is in its top folder's layer: a layer is named by the first part of a
path, so the rooms of one folder may include each other.
An include that runs upward is an error unless tools/layer_exceptions.txt
lists it; that list holds the hooks set at start-up and the few documented
arrows, and it may only shrink: an entry no include needs any more is an
error too, so the list stays true.

With --objects BUILD_DIR the check reads the object files of the qelcore
library in that build instead of include lines: every symbol an object
leaves undefined (`nm -u`) is matched to the object that defines it (`nm
--defined-only`; weak copies of inline code do not count), and both objects
are ranked by their source folder. A lower folder using a symbol that a
higher one defines is an error unless tools/link_exceptions.txt lists that
file and that symbol, one line each (`file -> symbol`, no patterns; comment
lines give the reason for the lines under them). An entry nothing uses is an
error too, so that list may only shrink as well.

Usage: tools/check_layers.py [--root DIR] [--list]
       tools/check_layers.py --objects BUILD_DIR [--list | --report]
  --list    print every upward include (exceptions included) and stop; with
            --objects, every upward symbol in the exceptions file's format
  --report  with --objects: the figures (upward symbols, file pairs, the
            largest group of units that reach each other) after the check
Exit status 0 when the layers hold, 1 otherwise.
"""
import argparse
import os
import re
import subprocess
import sys

LAYERS = [
    ["runtime"], ["core"], ["memory"], ["text"], ["values"], ["lexer"], ["datatypes"],
    ["evaluator"], ["parse"], ["services"], ["natives"], ["library", "console", "gui"],
    ["startup"],
]
RANK = {name: i for i, group in enumerate(LAYERS) for name in group}
SOURCE_ENDINGS = (".h", ".cpp", ".inc", ".def")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def upward_includes(root):
    """Yields (file, header) for every include of a higher layer."""
    for layer in RANK:
        top = os.path.join(root, layer)
        for folder, _, names in os.walk(top):
            for name in sorted(names):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        header = m.group(1)
                        target = header.split("/", 1)[0]
                        if target in RANK and RANK[target] > RANK[layer]:
                            yield rel, header


def read_exceptions(path):
    """The exception list: `file -> header` lines, one file each (no patterns)."""
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            if "->" not in text:
                sys.exit(f"{path}:{number}: expected 'file -> header'")
            source, header = (part.strip() for part in text.split("->", 1))
            if any(c in source + header for c in "*?["):
                sys.exit(f"{path}:{number}: name one file and one header, no patterns")
            entries.append((number, source, header))
    return entries


# --- link level

# nm's letters for weak and common definitions: the copies of inline
# functions, templates and their statics that every user emits, which say
# nothing about where the code lives.
WEAK_KINDS = set("VvWwuC")


def qelcore_objects(root, build):
    """{unit: object path} for the objects of qelcore; a unit is the source
    path (`evaluator/call_stack.cpp`). Objects whose source is gone (left by
    an earlier build) do not count."""
    top = os.path.join(build, "CMakeFiles", "qelcore.dir")
    if not os.path.isdir(top):
        sys.exit(f"{top}: no such folder (build the library first)")
    units = {}
    for folder, _, names in os.walk(top):
        for name in names:
            if name.endswith(".o"):
                path = os.path.join(folder, name)
                unit = os.path.relpath(path, top)[:-2]
                if (unit.split(os.sep, 1)[0] in RANK
                        and os.path.exists(os.path.join(root, unit))):
                    units[unit.replace(os.sep, "/")] = path
    if not units:
        sys.exit(f"{top}: no objects (build the library first)")
    return units


def read_symbols(units, *flags):
    """{unit: [(kind, symbol)]} from one nm run over every object."""
    by_path = {path: unit for unit, path in units.items()}
    try:
        out = subprocess.run(["nm", "-A", "-C", *flags, *sorted(by_path)], check=True,
                             capture_output=True, text=True).stdout
    except FileNotFoundError:
        sys.exit("nm: not found (it comes with binutils)")
    symbols = {unit: [] for unit in units}
    for line in out.splitlines():
        path, sep, rest = line.partition(".o:")
        if not sep:
            continue
        fields = rest.split(None, 2) if not rest.startswith(" ") else rest.split(None, 1)
        if len(fields) == 3:  # address, kind, name
            kind, name = fields[1], fields[2]
        elif len(fields) == 2:  # undefined: kind, name
            kind, name = fields
        else:
            continue
        symbols[by_path[path + ".o"]].append((kind, name))
    return symbols


def folder_of(unit):
    return unit.split("/", 1)[0]


def link_references(units):
    """(edges, upward): edges is {unit: {unit it uses}}; upward is the sorted
    list of (user, symbol, definer) whose definer ranks above the user."""
    defined = {}
    for unit, entries in read_symbols(units, "--defined-only", "-g").items():
        for kind, name in entries:
            if kind not in WEAK_KINDS:
                defined.setdefault(name, unit)
    edges = {unit: set() for unit in units}
    upward = []
    for unit, entries in read_symbols(units, "-u").items():
        for _, name in entries:
            definer = defined.get(name)
            if definer is None or definer == unit:
                continue
            edges[unit].add(definer)
            if RANK[folder_of(definer)] > RANK[folder_of(unit)]:
                upward.append((unit, name, definer))
    return edges, sorted(set(upward))


def strongly_connected(edges):
    """The strongly connected groups of the graph (Tarjan, without recursion)."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges[child]))))
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            else:
                work.pop()
                if work:
                    parent = work[-1][0]
                    low[parent] = min(low[parent], low[node])
                if low[node] == index[node]:
                    group = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        group.append(member)
                        if member == node:
                            break
                    groups.append(sorted(group))
    return groups


def read_link_exceptions(path):
    """The exception list: `file -> symbol` lines, each naming one of each."""
    entries = []
    if not os.path.exists(path):
        return entries
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            source, sep, symbol = text.partition(" -> ")
            if not sep or not source.strip() or not symbol.strip():
                sys.exit(f"{path}:{number}: expected 'file -> symbol'")
            if any(c in source for c in "*?["):
                sys.exit(f"{path}:{number}: a file, not a pattern, is expected")
            entries.append((number, source.strip(), symbol.strip()))
    return entries


def check_objects(root, build, list_only, report):
    units = qelcore_objects(root, build)
    edges, upward = link_references(units)
    if list_only:
        by_definer = {}
        for user, symbol, definer in upward:
            by_definer.setdefault(definer, []).append((user, symbol))
        for definer in sorted(by_definer, key=lambda u: (RANK[folder_of(u)], u)):
            print(f"# defined in {definer}")
            for user, symbol in by_definer[definer]:
                print(f"{user} -> {symbol}")
        print(f"# {len(upward)} upward symbols")
        return 0
    exceptions_path = os.path.join(root, "tools", "link_exceptions.txt")
    listed = {}
    for number, source, symbol in read_link_exceptions(exceptions_path):
        listed.setdefault((source, symbol), number)
    used = set()
    failures = []
    for user, symbol, definer in upward:
        if (user, symbol) in listed:
            used.add((user, symbol))
        else:
            failures.append(f"{user}: uses {symbol}, defined in {definer}, a higher layer")
    for key, number in sorted(listed.items(), key=lambda item: item[1]):
        if key not in used:
            failures.append(f"{exceptions_path}:{number}: '{key[0]} -> {key[1]}' "
                            "is no longer needed: remove it")
    if report:
        pairs = {(user, definer) for user, _, definer in upward}
        largest = max(strongly_connected(edges), key=len)
        folders = sorted({folder_of(u) for u in largest}, key=lambda f: RANK[f])
        print(f"upward symbols: {len(upward)}, over {len(pairs)} file pairs")
        print(f"largest group of units that reach each other: {len(largest)} of "
              f"{len(units)} units, spanning {len(folders)} folders ({' '.join(folders)})")
    return conclude(failures, "link layers",
                    f"link layers hold ({len(upward)} upward symbols, all listed in "
                    f"{os.path.relpath(exceptions_path, root)})")


def conclude(failures, what, held):
    """Prints the failures, or `held` when there are none; the exit status."""
    for failure in failures:
        print(failure)
    if failures:
        print(f"{what}: {len(failures)} problem(s); the layers, lowest first: " +
              " ".join("/".join(group) for group in LAYERS))
        return 1
    print(held)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--objects", metavar="BUILD_DIR")
    parser.add_argument("--report", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    if args.objects:
        return check_objects(root, os.path.abspath(args.objects), args.list, args.report)
    if args.report:
        parser.error("--report goes with --objects")
    found = sorted(set(upward_includes(root)))
    if args.list:
        for source, header in found:
            print(f"{source} -> {header}")
        print(f"{len(found)} upward includes")
        return 0
    exceptions_path = os.path.join(root, "tools", "layer_exceptions.txt")
    exceptions = read_exceptions(exceptions_path)
    used = set()
    failures = []
    for source, header in found:
        for number, src_pat, hdr_pat in exceptions:
            if source == src_pat and header == hdr_pat:
                used.add(number)
                break
        else:
            failures.append(f"{source}: includes {header}, a higher layer")
    for number, src_pat, hdr_pat in exceptions:
        if number not in used:
            failures.append(f"{exceptions_path}:{number}: '{src_pat} -> {hdr_pat}' "
                            "is no longer needed: remove it")
    return conclude(failures, "layers",
                    f"layers hold ({len(found)} upward includes, all through "
                    f"{len(exceptions)} listed exceptions)")


if __name__ == "__main__":
    sys.exit(main())
