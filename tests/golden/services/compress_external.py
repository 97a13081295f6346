"""compress beside other inflaters: what the qel binary compresses, in each
of its three forms (raw DEFLATE, zlib, gzip), must come back whole through
python3's zlib and gzip modules and, where it is installed, gzip -d.

Usage: compress_external.py QEL. The inputs (a few hundred KB in all) cover
the empty input, one byte, a long run, text, noise (stored blocks), copies
exactly 32,768 bytes back and one byte farther, and noise and text in
turn (stored blocks between coded ones).
"""

import gzip
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib


def inputs():
    rng = random.Random(40)
    words = [b"block ", b"word ", b"series ", b"value ", b"the ", b"of ", b"compress ", b"\n",
             b"parse ", b"0x3F", b"{", b"}", b"    "]
    text = b"".join(rng.choice(words) for _ in range(40000))
    noise = rng.randbytes(120000)
    far = noise[:32768] + noise[:20000]
    farther = noise[:32769] + noise[:20000]
    return {
        "empty": b"",
        "one": b"a",
        "run": b"x" * 70000,
        "text": text,
        "noise": noise,
        "far": far,
        "farther": farther,
        "layers": noise[:70000] + text + noise[50000:],
    }


SCRIPT = """Qel []
foreach name [%s] [
    data: read/binary to-file rejoin [name ".bin"]
    foreach method [deflate zlib gzip] [
        write/binary to-file rejoin [name "." method] compress data method
    ]
]
"""


def main():
    qel = sys.argv[1]
    gzip_tool = shutil.which("gzip")
    data = inputs()
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for name, content in data.items():
            with open(os.path.join(folder, name + ".bin"), "wb") as f:
                f.write(content)
        script = os.path.join(folder, "pack.qel")
        with open(script, "w") as f:
            f.write(SCRIPT % " ".join('"%s"' % name for name in data))
        env = dict(os.environ, HOME=folder)
        run = subprocess.run([qel, script], cwd=folder, env=env, capture_output=True, timeout=600)
        if run.returncode != 0:
            print(run.stdout.decode(errors="replace"), run.stderr.decode(errors="replace"))
            print("qel failed with status", run.returncode)
            return 1

        def packed(name, method):
            with open(os.path.join(folder, name + "." + method), "rb") as f:
                return f.read()

        for name, content in data.items():
            checks = [
                ("zlib, raw", lambda: zlib.decompress(packed(name, "deflate"), -15)),
                ("zlib", lambda: zlib.decompress(packed(name, "zlib"))),
                ("gzip module", lambda: gzip.decompress(packed(name, "gzip"))),
            ]
            if gzip_tool:
                checks.append(("gzip -d", lambda: subprocess.run(
                    [gzip_tool, "-d", "-c", os.path.join(folder, name + ".gzip")],
                    check=True, capture_output=True, timeout=60).stdout))
            for what, inflate in checks:
                try:
                    back = inflate()
                except Exception as e:  # a refused stream is a failure like any other
                    failures.append("%s: %s refused it: %s" % (name, what, e))
                    continue
                if back != content:
                    failures.append("%s: %s gave other bytes than those compressed (%d, not %d)" %
                                    (name, what, len(back), len(content)))
        # Noise is stored (5 bytes a block); the copies 32,768 back are used.
        if len(packed("noise", "deflate")) > len(data["noise"]) * 1.001 + 8:
            failures.append("noise grew by more than 0.1%")
        if len(packed("far", "deflate")) > 32768 + 400:
            failures.append("the copy 32,768 bytes back was not matched")
    for f in failures:
        print(f)
    print("%d inputs, %d failures%s" % (len(data), len(failures), "" if gzip_tool else " (no gzip -d)"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
