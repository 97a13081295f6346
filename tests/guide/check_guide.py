"""Runs every example of docs/GUIDE.md and checks the result shown beside it.

    python3 check_guide.py path/to/qel-golden path/to/GUIDE.md

The examples are the guide's ```qel blocks, written in the golden notation
(tests/golden/README.md): code lines, then ";==" for the result, ";>" for a
printed line, ";**" for the first line of an error report, ";." for
nothing. All of them run in order in one session, as one golden file whose
lines stand where they stand in the guide: every other line of the guide
becomes a blank line, so a failure names the guide's own line number.

Each block ends with an expectation, so that no block's code runs as part
of the next block's case; a guide without examples fails. The HTTP
examples read from the server whose address is in QEL_TEST_HTTP: ctest
runs this script under tests/golden/services/http_server.py.
"""

import os
import subprocess
import sys
import tempfile

EXPECTATIONS = (";==", ";>", ";**", ";.")


def golden_text(guide_lines):
    """The golden file made of the guide: its example lines kept in place,
    every other line blank. Raises ValueError on a malformed block."""
    out = []
    in_block = False
    block_start = 0
    last = None
    blocks = 0
    for number, line in enumerate(guide_lines, 1):
        stripped = line.rstrip("\n")
        if not in_block:
            if stripped.strip() == "```qel":
                in_block, block_start, last = True, number, None
            out.append("")
            continue
        if stripped.strip() == "```":
            if last is None or not last.startswith(EXPECTATIONS):
                raise ValueError("GUIDE.md:%d: the example block does not end with an "
                                 "expectation (;== ;> ;** or ;.)" % block_start)
            in_block = False
            blocks += 1
            out.append("")
            continue
        out.append(stripped)
        if stripped.strip() and not stripped.startswith(";;"):
            last = stripped
    if in_block:
        raise ValueError("GUIDE.md:%d: the example block is not closed" % block_start)
    if blocks == 0:
        raise ValueError("GUIDE.md has no ```qel examples")
    return "\n".join(out) + "\n", blocks


def check_habits(guide_lines):
    """The table of habits names, in its last column, sections that exist:
    a section moved or renumbered leaves no row pointing nowhere. Raises
    ValueError naming the row's line."""
    numbered = set()
    for line in guide_lines:
        head = line.split()
        if len(head) >= 2 and head[0] == "##" and head[1].endswith(".") and head[1][:-1].isdigit():
            numbered.add(int(head[1][:-1]))
    in_table = False
    rows = 0
    for number, line in enumerate(guide_lines, 1):
        if line.startswith("## "):
            in_table = line.startswith("## Habits from")
            continue
        if not in_table or not line.startswith("| ") or line.startswith("| the habit"):
            continue
        last = line.rstrip().rstrip("|").rsplit("|", 1)[-1].strip()
        for part in last.split(","):
            if not part.strip().isdigit() or int(part) not in numbered:
                raise ValueError("GUIDE.md:%d: the habit's section %r is not a section "
                                 "of the guide" % (number, part.strip()))
        rows += 1
    return rows


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    golden, guide = sys.argv[1], sys.argv[2]
    with open(guide, encoding="utf-8") as f:
        lines = f.readlines()
    try:
        text, blocks = golden_text(lines)
        check_habits(lines)
    except ValueError as e:
        sys.exit(str(e))
    with tempfile.TemporaryDirectory(prefix="qel-guide-") as folder:
        path = os.path.join(folder, "GUIDE.md")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        result = subprocess.run([golden, path], capture_output=True, text=True, errors="replace")
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    print("%d example blocks of %s" % (blocks, guide))
    sys.exit(result.returncode)


if __name__ == "__main__":
    main()
