seed = 11


def rand():
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed


def gen_expr(depth):
    s = gen_term(depth)
    for _ in range(rand() % 3):
        s = s + (" + " if rand() % 2 else " - ") + gen_term(depth)
    return s


def gen_term(depth):
    s = gen_factor(depth)
    k = rand() % 4
    if k == 0:
        s = s + "*" + gen_factor(depth)
    elif k == 1:
        s = s + " % " + str(rand() % 8 + 2)
    return s


def gen_factor(depth):
    if rand() % 10 == 0:
        return "-" + gen_factor(depth)
    if depth < 3 and rand() % 3 == 0:
        return "(" + gen_expr(depth + 1) + ")"
    return str(rand() % 100)


def tokenize(s):
    toks = []
    i = 0
    n = len(s)
    while i < n:
        c = s[i]
        if c.isdigit():
            v = 0
            while i < n and s[i].isdigit():
                v = v * 10 + ord(s[i]) - 48
                i += 1
            toks.append(v)
        elif c == " ":
            i += 1
        else:
            toks.append(c)
            i += 1
    return toks


toks = []
pos = 0


def peek():
    return toks[pos] if pos < len(toks) else None


def parse_expr():
    global pos
    v = parse_term()
    while True:
        t = peek()
        if t == "+":
            pos += 1
            v = v + parse_term()
        elif t == "-":
            pos += 1
            v = v - parse_term()
        else:
            return v


def parse_term():
    global pos
    v = parse_factor()
    while True:
        t = peek()
        if t == "*":
            pos += 1
            v = v * parse_factor() % 10007
        elif t == "%":
            pos += 1
            v = v % parse_factor()
        else:
            return v


def parse_factor():
    global pos
    t = peek()
    pos += 1
    if isinstance(t, int):
        return t
    if t == "(":
        v = parse_expr()
        pos += 1
        return v
    if t == "-":
        return -parse_factor()
    raise ValueError("bad token: " + repr(t))


out = []
total = 0
ntoks = 0
for i in range(1, 6001):
    expr = gen_expr(0)
    toks = tokenize(expr)
    ntoks += len(toks)
    pos = 0
    v = parse_expr()
    total += v
    line = f"{i:>5}: {expr} = {v}"
    out.append(line + "\n")
out = "".join(out)
print(len(out), ntoks, total)
print(line)
