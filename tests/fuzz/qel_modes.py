#!/usr/bin/env python3
"""Random programs of the shapes the evaluator's fast forms take, each run
with the walker alone (QEL_COMPILE=off), with the fast forms (on) and with
the fast forms checked against the walker as they go (verify): the three
transcripts must be the same line for line.

A program sets up a few globals (integers, floats, a block, a grid, a map,
a text), functions with locals and refinements, recursive functions, a
function that makes functions, helpers that call the function values they
are given, and objects made from two prototypes whose methods read their
own fields. Then it runs statements, each inside `catch [try [...]]` with
its result printed molded and an error printed as its id, where and near:

- loops (`loop`, `repeat`, `while`, `until`, `foreach`, `forall`) whose
  bodies do integer and float arithmetic and comparisons, set locals,
  branch with `if`/`either`/`unless`/`case`/`any`/`all` (a condition may
  call a function value: `lt i k`), read and set
  paths of one to four steps (`b/:k`, `g/:y/:x`, `o1/x`, `tb/:k/x`,
  `tb/:k/v/:j`), call functions, methods by path and function values
  through helpers, and use `pick`/`poke`, `rejoin`, `append`;
- in the middle of those loops and between statements, the changes fast
  forms must survive: a called word rebound to an op, to a function of
  another arity, to a float, a text or none (a condition's function to
  one that runs other code, or its body changed); an operator word rebound; a
  method replaced in one object; an object remade with a field more, a map
  extended (an object refuses `extend`, which must be refused alike); a
  loop variable set to a value of another kind; a function redefined
  between two calls of its caller.

The words rebound are put back after most statements (the operators after
every one), so that a program keeps running code worth comparing.

A fault is a status other than 0, a sanitizer or runtime-error report, a
run past --timeout, or any line where the transcripts differ; faulting
programs are kept in --out with the three transcripts.

    tests/fuzz/qel_modes.py build/release/qel --programs 2000 --seed 1
    tests/fuzz/qel_modes.py build/check/qel --seconds 15 --seed 1
"""
import argparse
import os
import random
import re
import subprocess
import sys
import time

REPORTS = ("Sanitizer", "runtime error:", "*** Runtime Error", "assertion failed", "verify")
MODES = ("off", "on", "verify")

PRELUDE = r"""Qel [title: "evaluator modes"]
_p: func [i r [any-type!] /local m] [m: try [mold/flat/part either error? :r [reduce [r/id r/where r/near]] [:r] 300] print [i either error? m [m/id] [m]]]
plus0: :+ minus0: :- times0: :* lesser0: :< greater0: :>
app: func [f x] [f x]
app2: func [f x y] [f x y]
twice: func [f x] [f f x]
"""

# The words the statements call with one argument, two arguments, and the
# operators that may be rebound (with the originals kept in PRELUDE).
OPS_INT = ["+", "-", "*", "+", "-", "*", "//", "%", "/"]
OPS_FLOAT = ["+", "-", "*", "/"]
CMP = ["<", ">", "<=", ">=", "=", "<>", "==", "<"]
OP_WORDS = [("+", "plus0"), ("-", "minus0"), ("*", "times0"), ("<", "lesser0"), (">", "greater0")]


class Gen:
    def __init__(self, r):
        self.r = r
        self.level = 99  # the rank of the function being written (call)

    def pick(self, xs):
        return self.r.choice(xs)

    def chance(self, p):
        return self.r.random() < p

    def small(self):
        return str(self.r.randint(-3, 9))

    # -- expressions ------------------------------------------------------

    def operand(self, words, depth):
        k = self.r.random()
        if k < 0.18:
            return self.small()
        if k < 0.25:
            return self.pick(["1.5", "0.25", "-2.0", "3.0", "0.1"])
        if k < 0.50 and words:
            return self.pick(words)
        if k < 0.58:
            return self.pick(["a", "c", "fx", "fy"])
        if k < 0.70:
            return self.path(words)
        if k < 0.82 and depth < 3:
            return "(" + self.call(words, depth + 1) + ")"
        if k < 0.90 and depth < 3:
            return "(" + self.expr(words, depth + 1) + ")"
        if k < 0.94:
            return self.pick(["(length? b)", "(first fl)", "(last b)", "(pick b 3)", "o1/x", "o2/y", "(pick g/3 2)"])
        return self.pick(["a", "c"])

    def index(self, words):
        # mostly inside the block, now and then off its end
        w = self.pick(words) if words and self.chance(0.5) else None
        if w:
            return f"(({w} // 1) % 6 + 1)" if self.chance(0.2) else w
        return str(self.r.randint(1, 6)) if self.chance(0.9) else str(self.r.randint(7, 9))

    def path(self, words):
        k = self.r.random()
        if k < 0.25:
            return "b/:k" if self.chance(0.5) else f"b/{self.r.randint(1, 6)}"
        if k < 0.40:
            return self.pick(["g/:y/:x", "g/2/:x", "g/:y/3", "g/1/1"])
        if k < 0.60:
            return self.pick(["o1", "o2", "o3", "q1"]) + "/" + self.pick(["x", "y", "x", "z"])
        if k < 0.72:
            return self.pick(["tb/:k2/x", "tb/2/y", "tb/:k2/name", "tb/1/x"])
        if k < 0.80:
            return self.pick(["tb/:k2/v/:j", "q1/v/:j", "q2/v/2"])
        if k < 0.90:
            return self.pick(["fl/:k", "fl/2"])
        return self.pick(["mp/a", "mp/z", "mp/:mk"])

    def call(self, words, depth):
        """A call of a function, method or function value; at set-up, only
        of those made before the one being written (no endless recursion
        but rec's own, which ends)."""
        a = lambda: self.operand(words, depth + 1)
        o = lambda xs: self.pick(xs)
        kinds = [
            (0, lambda: f"rec {self.r.randint(0, 9)}"),
            (0, lambda: f"{o(['c1', 'c2', 'k1/f'])} {a()}"),
            (0, lambda: f"pick b {self.index(words)}"),
            (0, lambda: f"app2 {o([':add', ':multiply'])} {a()} {a()}"),
            (0, lambda: f"app {o([':c1', ':c2'])} {a()}"),
            (0, lambda: f"app :rec {self.r.randint(-1, 8)}"),
            (2, lambda: f"h {a()}"),
            (2, lambda: f"twice {o([':h', ':c1'])} {a()}"),
            (3, lambda: f"h2 {a()} {a()}"),
            (4, lambda: f"fa {a()}"),
            (4, lambda: f"app {o([':h', ':fa'])} {a()}"),
            (5, lambda: o(["fb", "fb/r"]) + f" {a()} {a()}"),
            (5, lambda: f"fb/r {a()} {a()} {a()}"),
            (5, lambda: f"app2 {o([':h2', ':fb'])} {a()} {a()}"),
            (6, lambda: o(["o1", "o2", "o3", "q1", "tb/:k2"]) + "/m " + a()),
            (6, lambda: f"app {o([':o1/m', ':q1/m'])} {a()}"),
            (7, lambda: o(["o1", "o2", "o3", "tb/1"]) + "/s " + a() + " " + a()),
            (7, lambda: f"app2 :o2/s {a()} {a()}"),
            (8, lambda: o(["o1", "o2", "tb/:k2", "r1", "r1"]) + "/inc " + a()),
            (8, lambda: f"app {o([':o1/inc', ':r1/inc'])} {a()}"),
        ]
        return self.pick([g for rank, g in kinds if rank < self.level])()

    def expr(self, words, depth=0):
        n = self.r.randint(0, 2 if depth else 3)
        e = self.operand(words, depth)
        for _ in range(n):
            op = self.pick(OPS_INT if self.chance(0.8) else OPS_FLOAT)
            e += f" {op} {self.operand(words, depth + 1)}"
        return e

    def cond(self, words):
        k = self.r.random()
        if k < 0.6:
            return f"{self.expr(words, 2)} {self.pick(CMP)} {self.operand(words, 2)}"
        if k < 0.7:
            return self.pick(words) if words else "flag"
        if k < 0.76:
            # a call of a function value as the condition (pure while lt is)
            a = lambda: self.operand(words, 2)
            calls = [f"lt {a()} {a()}"]
            if self.level > 2:
                calls.append(f"h {a()}")
            if self.level > 3:
                calls.append(f"h2 {a()} {a()}")
            return self.pick(calls)
        if k < 0.8 and self.level > 7:
            return self.pick(["o1", "o2", "tb/:k2"]) + "/s " + self.operand(words, 2) + " 2"
        if k < 0.9:
            return f"any [{self.cond(words)} {self.cond(words)}]"
        return f"all [{self.cond(words)} {self.cond(words)}]"

    # -- statements of a body -------------------------------------------

    def event(self, loopvar):
        """A change that a fast form must notice."""
        k = self.r.random()
        ev = [
            "h: make op! func [x y] [x * 2 - y]",
            "h: func [x y] [x - y]",
            "h: func [] [7]",
            "h: 2.5", "h: \"txt\"", "h: none",
            "h2: func [x] [x * 3]",
            "h2: make op! func [x y] [x + y + 100]",
            "fa: func [n] [n - 1.5]",
            "fa: :h2",
            "rec: func [n] [n * 2]",
            "fb: func [n m] [n - m]",
            "fb: func [n m /r k /x] [either r [n * k] [m]]",
            self.pick(['a', 'c']) + ": " + self.pick(['2.5', '"s"', 'none', '-1', '1000000']),
            "fx: 7",
            "lt: func [a] [a > 2]", "lt: make op! func [x y] [x > y]", "lt: 3",
            "lt: func [a b] [append log a a > b]", "lt: func [a b] [a = b]",
            "poke body-of :lt 2 '>",
            f"{self.pick(['o1', 'o2', 'tb/2', 'q1'])}/m: func [k] [k * 10]",
            f"{self.pick(['o1', 'o2', 'tb/2'])}/s: func [k] [k]",
            self.pick(['o1', 'o2', 'tb/3', 'q2']) + "/x: " + self.pick(['2.5', '"x"', 'none', '4']),
            "o1: make o1 [z: 5]",
            "o2: make o2 [z: 1.5 m: func [k] [k + z]]",
            "extend mp [z 9]",
            "extend o3 [z 9]",
            "mp/a: 2.5",
            "poke b 2 \"p\"", "poke b 3 1.5", "poke fl 1 4",
            "g/2: [0.5 1 2]",
            "if lesser? length? head b 9 [append b 11]",
            "k1: make k1 [n: 100]",
            f"{self.pick(['o1', 'r1', 'tb/1'])}/inc: func [k] [x: x * 2 + k]",
            "r1/x: " + self.pick(['2.5', '"x"', 'none', '4']),
            "r1: make r1 [x: 0.5]",
        ]
        if loopvar:
            ev += [loopvar + ": " + self.pick(['2.5', '"s"', 'none', '100', '-1'])] * 4
        ops = [
            "set '+ make op! func [x y] [x - y]",
            "+: make op! func [x y] [x * y]",
            "*: :plus0",
            "<: :greater0",
            "set '- :plus0",
            "set '* make op! func [x y] [x + y]",
            "set '< :greater0",
            "set '> make op! func [x y] [true]",
        ]
        if k < 0.12:
            return self.pick(ops)
        return self.pick(ev)

    def body_stmt(self, words, loopvar, depth):
        k = self.r.random()
        e = lambda: self.expr(words)
        if k < 0.22:
            return f"acc: acc + {e()}"
        if k < 0.30:
            return f"{self.pick(['u', 'v'])}: {e()}"
        if k < 0.38:
            return f"if {self.cond(words)} [{self.branch(words, loopvar, depth)}]"
        if k < 0.44:
            return f"either {self.cond(words)} [{self.branch(words, loopvar, depth)}] [{self.branch(words, loopvar, depth)}]"
        if k < 0.48:
            return f"unless {self.cond(words)} [acc: {e()}]"
        if k < 0.50:
            return f"acc: acc + switch {self.pick(words or ['k'])} [1 [{e()}] 2 [{e()}] 2.5 [0.5]] [1]"
        if k < 0.52:
            return f"acc: case [{self.cond(words)} [{e()}] {self.cond(words)} [{e()}] true [acc]]"
        if k < 0.58:
            return self.pick([f"b/:k: {e()}", f"poke b {self.index(words)} {e()}",
                              f"g/:y/:x: {e()}", f"o1/x: {e()}", f"r1/x: {e()}", f"tb/:k2/y: {e()}",
                              f"q1/v/:j: {e()}", f"fl/:k: {e()}"])
        if k < 0.64:
            return "append log " + self.pick([e(), 'acc', 'rejoin [' + e() + ' "-" acc]', 'tb/:k2/name'])
        if k < 0.70:
            return self.pick(["k: k % 6 + 1", "k2: k2 % 3 + 1", "x: x % 3 + 1 y: y % 3 + 1", "j: 4 - j"])
        if k < 0.74 and depth < 2:
            return self.loop(words, depth + 1)
        if k < 0.77:
            return self.pick(["if acc > 5000 [break]", "if acc < -5000 [break]"])
        if k < 0.80:
            return f"if {self.cond(words)} [continue]"
        if k < 0.93:
            return f"if {loopvar or 'acc'} = {self.r.randint(1, 6)} [{self.event(loopvar)}]"
        return f"acc: acc + {self.call(words, 1)}"

    def branch(self, words, loopvar, depth):
        k = self.r.random()
        if k < 0.5:
            return f"acc: {self.expr(words)}"
        if k < 0.7:
            return self.expr(words)
        if k < 0.8:
            return f"u: {self.expr(words)} acc: acc + u"
        return self.body_stmt(words, loopvar, depth + 1)

    def body(self, words, loopvar, depth):
        return " ".join(self.body_stmt(words, loopvar, depth) for _ in range(self.r.randint(1, 5)))

    def loop(self, words, depth=0):
        k = self.r.random()
        n = self.r.randint(0, 12)
        var = self.pick(["i", "i2", "i3"][depth:depth + 1] or ["i3"])
        ws = words + [var]
        if k < 0.15:
            return f"loop {n} [{self.body(words, None, depth)}]"
        if k < 0.40:
            return f"repeat {var} {n} [{self.body(ws, var, depth)}]"
        if k < 0.52:
            return f"{var}: 0 while [all [lesser? (cnt: add cnt 1) 60 {var} < {n}]] [{var}: {var} + 1 {self.body(ws, var, depth)}]"
        if k < 0.62:
            return (f"{var}: 0 until [{var}: {var} + 1 if greater? (cnt: add cnt 1) 60 [break] "
                    f"{self.body(ws, var, depth)} {var} >= {n}]")
        if k < 0.80:
            src = self.pick(["b", "fl", "[1 2.5 3 -4]", "copy b", "g/2"])
            return f"foreach {var} {src} [{self.body(ws, var, depth)}]"
        if k < 0.88:
            return (f"foreach [{var} w2] [1 2 3 4.5 5 6] [{self.body(ws + ['w2'], var, depth)}]")
        src = self.pick(["b", "fl"])
        return f"forall {src} [{var}: first {src} {self.body(ws, var, depth)}]"

    # -- the program ----------------------------------------------------

    def fn_body(self, params):
        stmts = []
        for _ in range(self.r.randint(1, 3)):
            kk = self.r.random()
            if kk < 0.4:
                stmts.append(f"{self.pick(['t', 'u'])}: {self.expr(params + ['t', 'u'], 1)}")
            elif kk < 0.7:
                stmts.append(f"if {self.cond(params)} [{self.pick(['return', 't:'])} {self.expr(params, 1)}]")
            else:
                stmts.append(f"either {self.cond(params)} [t: {self.expr(params, 1)}] [u: {self.expr(params, 1)}]")
        stmts.append(self.expr(params + ["t", "u"], 1))
        return " ".join(stmts)

    def setup(self):
        r = self.r
        ints = lambda n: " ".join(str(r.randint(-5, 20)) for _ in range(n))
        floats = lambda n: " ".join(f"{r.randint(-20, 40) / 4}" for _ in range(n))
        p = r.randint(0, 9)
        rec = self.pick([
            "rec: func [n] [either n < 2 [n] [(rec n - 1) + rec n - 2]]",
            "rec: func [n] [if n <= 0 [return 1] n * rec n - 1]",
            "rec: func [n /local t] [t: 0 if n > 0 [t: n + rec n - 2] t]",
            f"rec: func [n] [either n < 1 [{p}] [(rec n - 1) * 2 + n]]",
            "rec: func [n] [either n < 2 [1.5] [(rec n - 1) + (rec n - 2) / 2]]",
        ])
        lines = [
            f"a: {r.randint(-5, 20)} c: {r.randint(1, 9)} fx: {r.randint(-8, 8) / 4} fy: 0.5 flag: {self.pick(['true', 'false'])}",
            f"b: [{ints(6)}] fl: [{floats(6)}] g: [[{ints(3)}] [{ints(3)}] [{floats(3)}]]",
            f"mp: make map! [a {r.randint(0, 9)} b 2] mk: 'a s: \"text\"",
            "lt: func [a b] [a < b]",
            self.ranked(2, lambda: f"h: func [x] [{self.expr(['x'], 1)}]"),
            self.ranked(3, lambda: f"h2: func [x y] [{self.expr(['x', 'y'], 1)}]"),
            self.ranked(4, lambda: f"fa: func [n /local t u] [t: 0 u: 1 {self.fn_body(['n'])}]"),
            self.ranked(5, lambda: f"fb: func [n m /r k /local t u] [t: n u: m if r [t: t * k] "
                        f"{self.fn_body(['n', 'm', 'k'])}]"),
            rec,
            f"P: make object! [x: {r.randint(0, 9)} y: {self.pick(['2', '2.5', '-1'])} z: 0 name: \"p\" "
            + self.ranked(6, lambda: f"m: func [k] [{self.expr(['k', 'x', 'y'], 2)}] inc: func [k] [x: x + k] ")
            + self.ranked(7, lambda: f"s: func [k l] [{self.expr(['k', 'l', 'x'], 2)} {self.pick(CMP)} y]]"),
            f"Q: make object! [x: 1.5 y: 3 z: 2 v: [{ints(4)}] name: \"q\" m: func [k] [either k > x [pick v 2] [v/1 + k]] "
            f"s: func [k l] [k > l]]",
            f"o1: make P [x: {r.randint(-3, 9)}] o2: make P [y: {r.randint(1, 5)}.5 name: \"o2\"] o3: make P []",
            "q1: make Q [] q2: make Q [v: [9 8 7 6]]",
            "clog: copy [] R: make object! [x: 1 on-change*: func [word old new] [if word = 'x [append clog new]] "
            "inc: func [k] [x: x + k]] r1: make R []",
            "tb: reduce [o1 q1 o3]",
            "mkc: func [n] [func [k] compose [k * (n) + 1]] c1: mkc 3 c2: mkc 0.5",
            "k1: make object! [n: 2 f: func [k] [k + n]]",
            "dead: func [n /local c] [c: n func [k] [k + c]] c3: dead 2",
        ]
        return lines

    # -- word compares, case/any/all and word-keyed maps over objects ------

    def part_setup(self):
        """Objects tagged by a kind word, a map counted by kind, and the
        originals of the natives the statements rebind."""
        return [
            "PK: make object! [kind: 'heavy n: 1]",
            "ps: reduce [make PK [] make PK [kind: 'spin] make PK [kind: 'Heavy n: 2] make PK [kind: 'base] "
            "make PK [kind: \"heavy\" n: 3] make PK [kind: 'spin n: 0]]",
            "cm: make map! [] case0: :case any0: :any all0: :all eq0: := ne0: :<> select0: :select put0: :put",
        ]

    def part_event(self):
        return self.pick([
            "case: func [b] [first b]", "case: :any0", "any: func [b] [7]", "any: :all0",
            "all: func [b] [none]", "set '= make op! func [x y] [true]", "set '<> :eq0",
            "ps/2/kind: 'HEAVY", "ps/3/kind: \"spin\"", "ps/1/kind: 3", "k: 'SPIN", "k: \"spin\"", "k: none",
            "remove/key cm 'heavy", "remove/key cm 'h", "put/case cm 'H 100", "put/case cm 'Spin 50",
            "cm: make map! [h 1]", "select: func [m k] [0]", "put: func [m k v] [v]",
            "ps/4: make PK [kind: 'spin m: 1]",
        ])

    def part_statement(self, i):
        cmp = lambda: self.pick(["=", "=", "<>", "=="])
        word = lambda: self.pick(["'heavy", "'spin", "'Heavy", "'base", "'SPIN"])
        key = lambda: self.pick(["k", "pp/kind", "'h"])
        stmts = [
            f"k: case [pp/kind {cmp()} {word()} ['h] pp/kind {cmp()} {word()} [pp/kind] true ['b]]",
            "cm/:k: 1 + any [cm/:k 0]",
            f"cm/:k: pp/n + any [select cm {key()} 0]",
            f"put cm {key()} 2 + any [select cm k 0]",
            f"if all [pp/n > 0 pp/kind {cmp()} {word()}] [acc: acc + pp/n]",
            f"acc: acc + either any [pp/kind {cmp()} {word()} k = {word()}] [1] [10]",
            f"case/all [pp/n > 1 [acc: acc + 1] pp/kind {cmp()} {word()} [acc: acc + 100] true [k: pp/kind]]",
            f"if i = {self.r.randint(1, 6)} [{self.part_event()}]",
        ]
        body = " ".join(self.pick(stmts) for _ in range(self.r.randint(2, 5)))
        loop = (f"repeat tt {self.r.randint(1, 3)} [i: 0 foreach pp ps [i: i + 1 {body}]]"
                if self.chance(0.8) else f"i: 0 while [i < 6] [i: i + 1 pp: pick ps i {body}]")
        return [f"_p {i} catch [try [acc: 0 k: 'h {loop} reduce [acc k mold/flat cm]]]",
                "set '+ :plus0 set '- :minus0 set '* :times0 set '< :lesser0 set '> :greater0 "
                "case: :case0 any: :any0 all: :all0 set '= :eq0 set '<> :ne0 select: :select0 put: :put0 "
                "ps/1/kind: 'heavy ps/2/kind: 'spin ps/3/kind: 'Heavy ps/4: make PK [kind: 'base]"]

    def ranked(self, level, make):
        self.level = level
        text = make()
        self.level = 99
        return text

    def reset(self):
        return ("h: :h0 h2: :h20 lt: func [a b] [a < b] fa: :fa0 fb: :fb0 rec: :rec0 a: a0 c: c0 fx: fx0 "
                "o1: o10 o2: o20 o1/inc: :i10 r1: r10 r1/inc: :ri10 r1/x: 1 clear clog o1/m: :m10 o2/m: :m20 o1/s: :s10 o2/s: :s20 o1/x: x10 "
                "b: copy b0 fl: copy fl0 g: copy/deep g0 mp: copy mp0 k1: k10 "
                "tb: reduce [o1 q1 o3] tb/2/m: :mq1 tb/2/x: 1.5 q2/x: 1.5 q2/m: :mq1 q1/v: copy qv0 o3/x: x30")

    def statement(self, i):
        r = self.r
        head = f"acc: 0 cnt: 0 u: v: 0 k: {r.randint(1, 6)} k2: {r.randint(1, 3)} x: {r.randint(1, 3)} y: {r.randint(1, 3)} j: {r.randint(1, 4)} log: copy []"
        k = r.random()
        if k < 0.65:
            bodyy = self.loop([])
        elif k < 0.75:
            bodyy = f"{self.event(None)} {self.loop([])}"
        elif k < 0.85:
            # a function compiled by its first calls, then changed under it
            f = f"ff: func [n /local t u] [t: 0 u: 0 {self.fn_body(['n'])}]"
            bodyy = (f"{f} acc: reduce [ff 1 ff 2] {self.event(None)} append acc ff 3 "
                     f"append acc ff 4")
        else:
            bodyy = f"acc: {self.call(['k', 'j'], 0)} {self.event(None)} acc: reduce [acc {self.call(['k', 'j'], 0)}]"
        out = [f"_p {i} catch [try [{head} {bodyy} reduce [acc log u r1/x clog]]]",
               "set '+ :plus0 set '- :minus0 set '* :times0 set '< :lesser0 set '> :greater0"]
        if self.chance(0.7):
            out.append(self.reset())
        return out

    def call_statements(self, i):
        """Branches of one set-word (a function's local, a global, an
        object's field with and without a change handler) whose value is
        pure or not; function values handed to helpers (closures, a
        function, an op, a native, a plain value, one of another arity);
        methods called by path on objects of three prototypes, one replaced
        in one object after make."""
        r = self.r
        e = lambda ws: self.expr(ws, 2)
        val = lambda ws: self.pick([e(ws), e(ws), '"t"', "none", "1.5 * " + e(ws), "id0 " + e(ws),
                                    "()", e(ws) + " / 0", "2147483647 + " + e(ws)])
        fn = self.pick([":c1", ":c2", ":h", ":negate", ":plus0", "func [v] [v * 3]",
                        "func [v w] [v - w]", "3", ":cs-ma"])
        lines = [
            "id0: func [x] [x] cs-ma: func [n] [func [v] compose [v + (n)]] cs-g: 0 cs-n: 0",
            f"cs-f: func [k /local t] [t: 0 either k > {r.randint(0, 4)} [t: {val(['k', 't'])}] "
            f"[t: {val(['k', 't'])}] unless k = 2 [cs-g: {val(['k', 't', 'cs-g'])}] "
            f"if t = k [t: {val(['k'])}] t]",
            "CA: make object! [x: 1 area: func [] [x * 2] bump: func [k] [if k > 1 [x: x + k]]]",
            "CB: make object! [x: 2 y: 3 area: func [] [x * y] bump: func [k] [either k > 2 [x: k] [y: y - k]]]",
            "CC: make object! [x: 3 on-change*: func [wd old new] [cs-n: cs-n + 1] "
            "area: func [] [x + 1] bump: func [k] [unless k > 3 [x: x * k]]]",
            "cs-s: copy [] repeat i 9 [append cs-s make pick reduce [CA CB CC] i % 3 + 1 [x: i]]",
            "cs-ga: func [s] [s/area] cs-all: func [f items /local t] [t: 0 foreach it items [t: t + f it] t]",
            "cs-map: func [f blk /local out] [out: copy [] foreach v blk [append out f v] out]",
        ]
        body = [
            f"repeat k 6 [append log cs-f k]",
            f"foreach s cs-s [append log s/bump {r.randint(-1, 5)}]",
            "append log cs-all :cs-ga cs-s",
            f"append log try [cs-map {fn} [1 2 3]]",
            f"append log try [cs-map either k > 3 [{fn}] [:c1] b]",
            f"cs-s/{r.randint(1, 9)}/area: {self.pick(['func [] [x - 1]', 'func [] [1.5]', '7', 'func [q] [q]'])}",
            "append log try [cs-all :cs-ga cs-s]",
            f"append log try [cs-all {fn} [1 2 3]]",
            "append log reduce [cs-g cs-n]",
        ]
        stmts = " ".join(self.pick(body) for _ in range(r.randint(2, 6)))
        return lines + [f"_p {i} catch [try [log: copy [] k: {r.randint(1, 6)} {stmts} log]]"]

    def program(self, statements):
        lines = [PRELUDE] + self.setup()
        lines.append("h0: :h h20: :h2 fa0: :fa fb0: :fb rec0: :rec a0: a c0: c fx0: fx o10: o1 o20: o2 "
                     "r10: r1 ri10: :r1/inc i10: :o1/inc m10: :o1/m m20: :o2/m s10: :o1/s s20: :o2/s x10: o1/x x30: o3/x "
                     "b0: copy b fl0: copy fl g0: copy/deep g mp0: copy mp k10: k1 mq1: :q1/m qv0: copy q1/v")
        lines += self.part_setup()
        for i in range(statements):
            lines += self.part_statement(i) if self.chance(0.25) else self.statement(i)
            if self.chance(0.2):
                lines += self.call_statements(i)
        return "\n".join(lines) + "\n"


def run(qel, path, mode, timeout):
    env = dict(os.environ)
    env["QEL_COMPILE"] = mode
    try:
        p = subprocess.run([os.path.abspath(qel), path], capture_output=True, timeout=timeout,
                           env=env, cwd=os.path.dirname(path), stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return "timeout", ""
    return p.returncode, (p.stdout + p.stderr).decode("utf-8", "replace")


def same(text):
    """A transcript as compared: where a stack overflowed is left out (the
    walker and the fast forms take different room on the machine's stack)."""
    return re.sub(r"\[stack-overflow .*", "[stack-overflow]", text)


def check(qel, path, timeout):
    """Runs a program in the three modes; answers (reasons, transcripts)."""
    res = [run(qel, path, m, timeout) for m in MODES]
    why = []
    if any(s != 0 for s, _ in res):
        why.append("status " + " / ".join(str(s) for s, _ in res))
    if any(rep in t for _, t in res for rep in REPORTS):
        why.append("report")
    if len({same(t) for _, t in res}) > 1:
        why.append("outputs differ")
    return why, res


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("qel", help="the program under test")
    ap.add_argument("--programs", type=int, default=50)
    ap.add_argument("--statements", type=int, default=30)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--seconds", type=float, default=0,
                    help="stop starting programs after this many seconds (0: no bound)")
    ap.add_argument("--timeout", type=int, default=60)
    ap.add_argument("--out", default="/tmp/qel-modes")
    ap.add_argument("--print", action="store_true", help="print the first program and stop")
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    if a.print:
        sys.stdout.write(Gen(random.Random(seed)).program(a.statements))
        return 0
    start = time.monotonic()
    faults = ran = 0
    for i in range(a.programs):
        if a.seconds and ran and time.monotonic() - start > a.seconds:
            break
        folder = os.path.join(os.path.abspath(a.out), f"prog-{seed + i}")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "prog.qel")
        with open(path, "w", encoding="utf-8") as f:
            f.write(Gen(random.Random(seed + i)).program(a.statements))
        why, res = check(a.qel, path, a.timeout)
        ran += 1
        for mode, (_, text) in zip(MODES, res):
            with open(os.path.join(folder, mode + ".out"), "w", encoding="utf-8") as f:
                f.write(text)
        if why:
            faults += 1
            print(f"FAULT {path}: {', '.join(why)}")
            lines = [same(t).splitlines() for _, t in res]
            for n in range(max(map(len, lines))):
                row = [x[n] if n < len(x) else "<end>" for x in lines]
                if len(set(row)) > 1:
                    print(f"    first difference, line {n + 1}:")
                    for mode, x in zip(MODES, row):
                        print(f"    {mode:>6}: {x[:300]}")
                    break
        else:
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
            os.rmdir(folder)
    print(f"seed {seed}: {ran} programs, {faults} faulted")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
