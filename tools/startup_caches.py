#!/usr/bin/env python3
"""Lists the library's functions a start calls before the script runs.

    tools/startup_caches.py BUILD_DIR > tools/startup_caches.txt

Runs BUILD_DIR/qel on an empty script under gdb, the slow way (no image:
the library's sources all run, as the writer runs them), and notes every
function value whose spec cache the interpreter builds
(evaluator/spec_cache.cpp: `build_cache`): its four words, one value a
line, in first-call order. The snapshot writer builds those values' caches
into the image (startup/snapshot.cpp), as their first calls would, so that
no start builds them again nor copies the image pages they lie in. The
functions the library's first part calls are listed too (their caches are
in the image already: the writer passes over them), and so are values the
run-time part makes (no series of the image: passed over too); the list
does not depend on the image, so it comes out the same from a build that
used it. A stale line only costs that function's first call: the writer
builds nothing for a value that is not one of the heap's functions as it
stands.
"""
import os
import subprocess
import sys
import tempfile

# Types whose value carries a spec cache (core/types.h).
FUNCTION_TYPES = {21, 22, 23, 24, 29}  # native! action! op! function! routine!

# build_cache returns its CacheInfo through memory: the hidden pointer comes
# first ($rdi), the function value second ($rsi).
GDB = """set pagination off
break qel::interpreter::(anonymous namespace)::build_cache
commands 1
silent
printf "CALLED %u %u %u %u\\n", *(unsigned*)$rsi, *(unsigned*)($rsi+4), *(unsigned*)($rsi+8), *(unsigned*)($rsi+12)
continue
end
run
"""


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.abspath(os.path.join(sys.argv[1], "qel"))
    with tempfile.TemporaryDirectory() as d:
        empty = os.path.join(d, "empty.qel")
        with open(empty, "w") as f:
            f.write("Qel []\n")
        commands = os.path.join(d, "commands.gdb")
        with open(commands, "w") as f:
            f.write(GDB)
        env = dict(os.environ, QEL_NO_SNAPSHOT="1")
        env.pop("QEL_LIBRARY_DIR", None)
        out = subprocess.run(["gdb", "-batch", "-x", commands, "--args", binary, empty],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             env=env, check=False).stdout
    seen = []
    for line in out.splitlines():
        if not line.startswith("CALLED "):
            continue
        words = tuple(int(w) for w in line.split()[1:])
        if (words[0] & 0xFF) not in FUNCTION_TYPES:
            sys.exit(f"startup_caches.py: not a function value ({line}): has build_cache's signature changed?")
        if words not in seen:
            seen.append(words)
    if not seen:
        sys.exit("startup_caches.py: no call noted (is gdb installed?)")
    for words in seen:
        print(*words)


if __name__ == "__main__":
    main()
