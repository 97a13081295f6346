import re

parts = []
for i in range(1, 1001):
    parts.append(f'let v{i % 97} = f(x{i % 13}, {i * 7 % 1000}) + "s{i % 11}" *{i % 5};\n')
text = "".join(parts) * 32

token = re.compile(r'[ \t\n]+|(?P<name>[A-Za-z_][A-Za-z0-9_]*)|(?P<number>[0-9]+)'
                   r'|(?P<text>"[^"]*")|(?P<other>.)', re.S)
tokens = []
for m in token.finditer(text):
    kind = m.lastgroup
    if kind == "number":
        tokens.append((kind, int(m.group())))
    elif kind:
        tokens.append((kind, m.group()))
names = numbers = texts = others = total = 0
for kind, value in tokens:
    if kind == "name":
        names += 1
    elif kind == "number":
        numbers += 1
        total += value
    elif kind == "text":
        texts += 1
    else:
        others += 1
print(len(text), len(tokens), names, numbers, texts, others, total)
