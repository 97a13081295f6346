samples = [
    "if a < b && c > d ; compare",
    "x = y & 1",
    "print a",
    "while n > 0 ; count down",
    "return <none> ; nothing",
]
lines = [samples[i % 5] for i in range(1, 100001)]

total = 0
for n, line in enumerate(lines):
    cut = line.find(";")
    if cut >= 0:
        line = line[:cut]
    line = line.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    if line.startswith("if "):
        line = "> " + line
    lines[n] = line
    total += len(line)
print(len(lines), total, lines[-1])
