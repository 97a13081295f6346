#!/usr/bin/env python3
"""Random grammars and inputs for `parse`, each program run by the prepared
engine and again by the walker (QEL_PARSE_PREPARED=0): the two transcripts
must be the same line for line.

Each program defines a few charsets, then runs cases: three rule blocks that
refer to each other by word (recursion included), an input (a string, a
block or a binary), and a parse of it whose result, log and words are
printed. The rules use every keyword, counts, set-words and get-words,
copy/set into words, collect/keep, into, insert/change/remove (at the input and
at positions held by words), and parens that log, edit the input, edit
the rule blocks, rebind rule words and change charsets in place, so that
the prepared engine meets blocks changed under it and hands over to the
walker. Every paren counts a step and throws past a bound, so that no rule
runs for ever.

A fault is a status other than 0, a sanitizer or runtime-error report, a
run past --timeout, or any line where the two transcripts differ; faulting
programs are kept in --out with both transcripts.

    tests/fuzz/parse_grammars.py build/check/qel --programs 8 --cases 60 --seed 1
"""
import argparse
import os
import random
import subprocess
import sys

REPORTS = ("Sanitizer", "runtime error:", "*** Runtime Error", "assertion failed")

# `dead-mark` becomes a word of a function that no longer runs (reading it
# raises an error, so only a rule that is reached may read it).
STRING_LEAVES = ['"a"', '"b"', '"ab"', '#"a"', '#"b"', '#"A"', '#"("', '#")"', '"1"', '""', "skip",
                 "end", "none", "digit", "letter", "ws", "not-a", "#\"é\"", '"é"', "wide", "dead-mark"]
BLOCK_LEAVES = ["integer!", "word!", "string!", "block!", "'a", "'b", '"s"', "skip", "end", "none",
                "quote 1", "number!", "any-word!", "[integer! | word!]"]
PARENS = ["(step)", "(step append log 1)", "(step append log index? inp)",
          "(step append log copy/part inp 2)", "(step v: 0)", "(step if 5 < length? log [clear log])"]
EDITS = ["(step poke r2 1 #\"b\")", "(step append r3 [| skip])", "(step clear r3)",
         "(step r1: [skip])", "(step digit: charset \"ab\")", "(step insert digit #\"a\")",
         "(step insert inp \"x\")", "(step remove inp)", "(step clear inp)", "(step reverse r2)",
         "(step n: 2)", "(step r2: [\"a\" | end])", "(step inp: next inp)"]


class Gen:
    def __init__(self, r):
        self.r = r
        self.block_input = False

    def pick(self, xs):
        return self.r.choice(xs)

    def chance(self, p):
        return self.r.random() < p

    def leaf(self):
        return self.pick(BLOCK_LEAVES if self.block_input else STRING_LEAVES)

    def consuming(self):
        """A rule that takes input whenever it matches (for `while`)."""
        return self.pick(["skip", "[skip]", "\"a\"", "digit"] if not self.block_input
                         else ["skip", "integer!", "word!"])

    def rule(self, depth):
        k = self.r.random()
        if k < 0.30 or depth > 3:
            return self.leaf()
        if k < 0.40:
            return "[" + self.alternatives(depth + 1) + "]"
        if k < 0.48:
            return self.pick(["r1", "r2", "r2", "r3", "r3", "r3"])
        if k < 0.62:
            kw = self.pick(["some", "any", "opt", "2", "1 2", "0 2", "0", "n", "2 n", "to", "thru",
                            "ahead", "not", "copy v", "set v", "copy w", "keep", "keep pick",
                            "case yes", "case no", "remove"])
            return f"{kw} {self.rule(depth + 1)}"
        if k < 0.66:
            return f"while {self.consuming()}"
        if k < 0.74:
            return self.pick(PARENS) if self.chance(0.8) else self.pick(EDITS)
        if k < 0.80:
            return self.pick(["p:", "(step) :p", "p: skip :p", "fail", "break", "reject", "if (step true)",
                              "if (step none)", "quote x", "keep (step 1)", "keep pick ([1 2])"])
        if k < 0.86:
            kind = self.pick(["collect", "collect set c", "collect into out", "collect after out"])
            return f"{kind} [{self.alternatives(depth + 1)}]"
        if k < 0.90:
            # (In a block, so that a repetition taking them counts its steps.)
            return self.pick(["[insert \"z\" (step)]", "[insert only [q] (step)]",
                              "[change skip \"w\" (step)]", "[p: skip change p \"k\" (step)]",
                              "[remove p (step)]", "[remove skip (step)]",
                              "[p: skip insert p \"y\" (step)]", "[insert n (step)]",
                              "[insert (step copy/part inp 1)]", "[remove n skip (step)]",
                              "[change only skip [1 2] (step)]", "[change 2 skip (step \"v\")]",
                              f"[change [{self.alternatives(depth + 1)}] \"c\" (step)]",
                              f"[remove [{self.alternatives(depth + 1)}] (step)]", "[change skip]"])
        if k < 0.94 and self.block_input:
            return self.pick(["into", "into", "into", "opt into", "into n", "into 0"]) + \
                f" [{self.alternatives(depth + 1)}]"
        return self.leaf()

    def sequence(self, depth):
        return " ".join(self.rule(depth) for _ in range(self.r.randint(1, 4)))

    def alternatives(self, depth):
        n = self.r.choice([1, 1, 2, 2, 3])
        text = " | ".join(self.sequence(depth) for _ in range(n))
        if self.chance(0.03):
            text += " |"  # a bar that ends the block: an error when reached
        return text

    def input(self):
        k = self.r.random()
        # Now and then the input is long enough that edits of it keep a gap.
        long = self.chance(0.15)
        if k < 0.6:
            self.block_input = False
            text = "".join(self.pick("aab1(c)é ") for _ in range(self.r.randint(0, 12)))
            return f'append/dup copy "" "{text}" 100' if long else f'copy "{text}"'
        if k < 0.85:
            self.block_input = True
            items = [self.pick(["1", "2", "a", "b", '"s"', "[1 a]", "[b [2]]", "3.5", "x"])
                     for _ in range(self.r.randint(0, 8))]
            if long:
                return "append/dup copy [] copy/deep [" + " ".join(items) + "] 20"
            return "copy/deep [" + " ".join(items) + "]"
        self.block_input = False
        return "to binary! \"" + "".join(self.pick("ab1( ") for _ in range(self.r.randint(0, 8))) + "\""

    def case(self, i):
        inp = self.input()
        rules = [self.alternatives(0) for _ in range(3)]
        # Most often the first rule walks the whole input, trying the
        # alternatives at each place (and collecting what they keep).
        k = self.r.random()
        if k < 0.35:
            rules[0] = f"any [{rules[0]} | skip] end"
        elif k < 0.6:
            rules[0] = f"collect [any [{rules[0]} | skip]]"
        elif k < 0.7:
            rules[0] = f"some [{rules[0]}] | to end"

        kind = self.pick(["parse", "parse", "parse", "parse/case", "parse/part"])
        part = " 4" if kind == "parse/part" else ""
        return "\n".join([
            f"steps: 0 log: copy [] v: w: p: c: none n: 1 out: copy [x] inp: {inp}",
            "digit: charset \"0123456789\"",
            f"r1: [{rules[0]}]",
            f"r2: [{rules[1]}]",
            f"r3: [{rules[2]}]",
            "foreach r reduce [r1 r2 r3] [replace/all/deep r 'dead-mark dead]",
            f"_p {i} catch [try [reduce [{kind} inp r1{part} log v w c out p inp]]]",
        ])

    def program(self, cases):
        lines = [
            "Qel [title: \"random grammars\"]",
            "letter: charset [#\"a\" - #\"z\"] ws: charset \" ^-\" not-a: complement charset \"a\"",
            "wide: charset \"éü\"",
            "mk: func [/local d] [d: charset \"ab\" 'd] dead: mk",
            "step: does [steps: steps + 1 if steps > 300 [throw 'steps]]",
            "_p: func [i r [any-type!] /local m] [m: try [mold/flat/part either error? :r "
            "[reduce ['error r/id]] [:r] 400] print [i either error? m [m/id] [m]]]",
        ]
        for i in range(cases):
            lines.append(self.case(i))
        return "\n".join(lines) + "\n"


def run(qel, path, env, timeout):
    environ = dict(os.environ)
    environ.update(env)
    try:
        p = subprocess.run([os.path.abspath(qel), path], capture_output=True, timeout=timeout,
                           env=environ, cwd=os.path.dirname(path), stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return "timeout", ""
    return p.returncode, (p.stdout + p.stderr).decode("utf-8", "replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("qel", help="the program under test (best a build with sanitizers)")
    ap.add_argument("--programs", type=int, default=8)
    ap.add_argument("--cases", type=int, default=60)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--timeout", type=int, default=60)
    ap.add_argument("--out", default="/tmp/qel-parse-grammars")
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    faults = 0
    for i in range(a.programs):
        folder = os.path.join(os.path.abspath(a.out), f"prog-{seed + i}")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "prog.qel")
        with open(path, "w", encoding="utf-8") as f:
            f.write(Gen(random.Random(seed + i)).program(a.cases))
        s1, t1 = run(a.qel, path, {"QEL_PARSE_PREPARED": "1"}, a.timeout)
        s2, t2 = run(a.qel, path, {"QEL_PARSE_PREPARED": "0"}, a.timeout)
        why = []
        if s1 != 0 or s2 != 0:
            why.append(f"status {s1} / {s2}")
        if any(r in t1 or r in t2 for r in REPORTS):
            why.append("report")
        if t1 != t2:
            why.append("outputs differ")
        for name, text in (("prepared.out", t1), ("walker.out", t2)):
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write(text)
        if why:
            faults += 1
            print(f"FAULT {path}: {', '.join(why)}")
            for n, (x, y) in enumerate(zip(t1.splitlines() + [""] * 9999, t2.splitlines())):
                if x != y:
                    print(f"    first difference, line {n + 1}:\n    < {x[:300]}\n    > {y[:300]}")
                    break
        else:
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
            os.rmdir(folder)
    print(f"seed {seed}: {a.programs} programs, {faults} faulted")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
