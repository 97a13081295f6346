#!/usr/bin/env python3
"""Writes tools/startup_order.txt: the functions a start of qel runs.

The release build links qel with that list as its symbol order
(CMakeLists.txt), so the code every start runs lies together at the head of
the text instead of over its 3 MB: a start maps a few dozen pages of code
rather than a few hundred. The list is the functions of the executable that
callgrind sees run, in the order they first run, for an empty script and for
bench/programs/fib.qel (the start-up and the evaluator's hottest paths).

A stale list costs only speed: a name no longer found is skipped, and a new
function is laid out where the linker would put it anyway. Run it again
after large changes to start-up or the library's run-time part:

    tools/startup_order.py build/release/qel
"""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tools", "startup_order.txt")


def functions_run(binary, script):
    """The binary's own functions run by `binary script`, first run first."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no",
                        "--callgrind-out-file=" + out, binary, script],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        objects, names, current, found = {}, {}, None, []
        own = os.path.realpath(binary)
        with open(out, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line)
                if m:
                    if m.group(3):
                        objects[m.group(2)] = os.path.realpath(m.group(3))
                    if m.group(1) == "ob":
                        current = objects.get(m.group(2))
                    continue
                m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
                if not m:
                    continue
                if m.group(3):
                    names[m.group(2)] = m.group(3)
                if m.group(1) == "fn" and current == own:
                    # Callgrind marks recursion levels with a quote and a number.
                    name = re.sub(r"'\d+$", "", names[m.group(2)])
                    if not name.startswith("0x"):
                        found.append(name)
        return found


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: tools/startup_order.py QEL_BINARY")
    binary = sys.argv[1]
    with tempfile.NamedTemporaryFile("w", suffix=".qel", delete=False) as empty:
        empty.write("Qel []\n")
    try:
        order, seen = [], set()
        for script in (empty.name, os.path.join(ROOT, "bench", "programs", "fib.qel")):
            for name in functions_run(binary, script):
                if name not in seen:
                    seen.add(name)
                    order.append(name)
    finally:
        os.unlink(empty.name)
    if len(order) < 100:
        sys.exit(f"only {len(order)} functions found: is valgrind installed and the binary built?")
    with open(OUT, "w", encoding="utf-8") as f:
        f.write("\n".join(order) + "\n")
    print(f"{len(order)} functions written to {os.path.relpath(OUT, ROOT)}")


if __name__ == "__main__":
    main()
