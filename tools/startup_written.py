#!/usr/bin/env python3
"""Lists the series of the snapshot's frame image that a short run writes.

    tools/startup_written.py BUILD_DIR [SCRIPT ...] > tools/startup_written.txt

Runs BUILD_DIR/qel on an empty script and on each script given under
gdb, stops it at its exit, and compares the image as the process left it
with the image the build embedded (BUILD_DIR/tools/snapshot.bin): every
buffer with a changed byte is one the run-time part of the library or the
script wrote, a page copied for it. Prints their nodes, one a line, the
smallest buffers first (so that they share pages), then in image order. The snapshot writer lays those series together, after
the ones every start reads first (startup/snapshot.cpp), so that the copies
take few pages. A stale list only costs pages: a node that names another
series, or none, is laid there or passed over the same way.
"""
import os
import struct
import subprocess
import sys
import tempfile

HEADER = struct.Struct("<8sIIQQQQQQQQ")  # memory/snapshot.cpp: Header
BUFFER = struct.Struct("<IIIIII")  # memory/series.h: SeriesBuffer
SPARE = 8 if os.environ.get("QEL_SPARE_BYTES") == "8" else 0


def buffers(frames):
    at = 0
    while at + BUFFER.size <= len(frames):
        flags, node, size, offset, tail, spare = BUFFER.unpack_from(frames, at)
        yield at, at + BUFFER.size + size + SPARE, node
        at += BUFFER.size + size + SPARE


def written(binary, image, script):
    with tempfile.TemporaryDirectory() as d:
        dump = os.path.join(d, "image.bin")
        subprocess.run(["gdb", "-batch", "-ex", "catch syscall exit_group", "-ex", "run",
                        "-ex", f"dump binary memory {dump} &qel_snapshot_begin &qel_snapshot_end",
                        "--args", binary, script],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        with open(dump, "rb") as f:
            after = f.read()
    if len(after) != len(image):
        sys.exit("startup_written.py: the dumped image is not the embedded one")
    h = HEADER.unpack_from(image, 0)
    frames_at, frames_bytes = h[5], h[6]
    before = image[frames_at:frames_at + frames_bytes]
    now = after[frames_at:frames_at + frames_bytes]
    return {node: (end - at, at) for at, end, node in buffers(before) if before[at:end] != now[at:end]}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    binary = os.path.abspath(os.path.join(build, "qel"))
    with open(os.path.join(build, "tools", "snapshot.bin"), "rb") as f:
        image = f.read()
    found = {}
    with tempfile.TemporaryDirectory() as d:
        empty = os.path.join(d, "empty.qel")
        with open(empty, "w") as f:
            f.write("Qel []\n")
        for s in [empty] + sys.argv[2:]:
            found.update(written(binary, image, os.path.abspath(s)))
    for node, _ in sorted(found.items(), key=lambda x: x[1]):
        print(node)


if __name__ == "__main__":
    main()
