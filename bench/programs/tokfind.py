# tokfind: a 1 MB source text cut into words and strings with find, slices and strip
names = ["set", "print", "count", "total", "item", "width", "append", "loop", "if", "else"]
seed = 19
def rand(n):
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed % n + 1
parts = []
for i in range(1, 30001):
    parts.append(["", "    ", "  ", "\t"][rand(4) - 1])
    for _ in range(rand(5)):
        parts.append(names[rand(10) - 1])
        parts.append(f' "text {rand(99)}" ' if 1 == rand(3) else " ")
    if 1 == rand(4): parts.append(f"; note {i}")
    parts.append("   \n")
src = "".join(parts)
tokens = []
strings = words = comments = chars = 0
pos = 0
n = len(src)
WS = " \t\r\n"
while pos < n:
    eol = src.find("\n", pos)
    if eol < 0: eol = n
    line = src[pos:eol].strip(WS)
    c = line.find(";")
    if c >= 0:
        comments += 1
        line = line[:c].strip(WS)
    while line:
        if line[0] == '"':
            e = line.find('"', 1)
            tokens.append(line[1:e])
            strings += 1
            line = line[e + 1:].strip(WS)
        else:
            e = line.find(" ")
            if e < 0: e = len(line)
            w = line[:e]
            tokens.append(("w", w))
            words += 1
            chars += len(w)
            line = line[e:].strip(WS)
    pos = eol + 1
def show(t): return t[1] if isinstance(t, tuple) else '"' + t + '"'
print(len(src), len(tokens), words, strings, comments, chars)
print("[" + " ".join(show(t) for t in tokens[1000:1008]) + "]")
