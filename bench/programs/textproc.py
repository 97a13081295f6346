seed = 5


def rand():
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed


sylls = ["ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ba", "do", "el", "an", "ou", "zy"]
parts = []
for i in range(1, 8001):
    n = rand() % 9 + 4
    ws = []
    for j in range(n):
        w = sylls[rand() % 14]
        for _ in range(rand() % 3):
            w += sylls[rand() % 14]
        if j == 0:
            w = w[0].upper() + w[1:]
        ws.append(w)
    line = " ".join(ws)
    if rand() % 4 == 0:
        line += "."
    parts.append(line)
text = "\n".join(parts)

counts = {}
caps = vowels = early = 0
report = []
n = 0
for line in text.split("\n"):
    n += 1
    ws = line.split(" ")
    best = ""
    for w in ws:
        k = w.lower()
        counts[k] = counts.get(k, 0) + 1
        if len(w) > len(best):
            best = w
    lc = lv = le = 0
    for c in line:
        if "A" <= c <= "Z":
            lc += 1
        elif c in "aeiou":
            lv += 1
        elif "a" <= c <= "m":
            le += 1
    caps += lc
    vowels += lv
    early += le
    line_out = "%5d: %d words, longest %s (%d/%d/%d)" % (n, len(ws), best, lc, lv, le)
    report.append(line_out)
    report.append("\n")
report = "".join(report)

pairs = list(counts.items())
pairs.sort(key=lambda p: (-p[1], p[0]))
top = []
for k, v in pairs[:10]:
    top.append("%s=%d" % (k, v))
print(len(text), len(report), len(counts), caps, vowels, early)
print(" ".join(top))
print(line_out)
