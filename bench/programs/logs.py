users = ["alice", "bob", "carol", "dave", "erin"]
actions = ["login", "upload", "download", "logout"]
lines, records = [], []
for i in range(1, 1001):
    level = "ERROR" if i % 10 == 0 else "WARN" if i % 7 == 0 else "INFO"
    ms = i * 37 % 5000
    code = f" code=E{i % 100}" if level == "ERROR" else ""
    lines.append(f"2024-03-{i % 28 + 1:02d} {i % 24:02d}:{i % 60:02d}:{i * 7 % 60:02d} {level}"
                 f" user={users[i % 5]} action={actions[i % 4]} ms={ms}{code}\n")
    records.append(f"{users[i % 5]} {actions[i % 4]} {ms}" + (f" #E{i % 100}" if code else "") + "\n")
text = "".join(lines) * 40
record_text = "".join(records) * 40

# The log lines, field by field.
errors = warns = infos = total = codes = 0
for line in text.splitlines():
    date, time, level, rest = line.split(" ", 3)
    if level == "ERROR":
        errors += 1
    elif level == "WARN":
        warns += 1
    else:
        infos += 1
    fields = dict(f.split("=", 1) for f in rest.split(" "))
    total += int(fields["ms"])
    if "code" in fields:
        codes += int(fields["code"][1:])

# The records, by the type of each value.
count = flagged = total2 = 0
words = record_text.split()
i = 0
while i < len(words):
    user, action, ms = words[i], words[i + 1], int(words[i + 2])
    i += 3
    if i < len(words) and words[i].startswith("#"):
        flagged += 1
        i += 1
    count += 1
    total2 += ms
print(len(text), errors, warns, infos, total, codes, count, flagged, total2)
