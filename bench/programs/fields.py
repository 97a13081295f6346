import csv

cities = ["Paris", '"Oslo; Norway"', "Lima", '"Rio; Brazil"']
parts = []
for i in range(1, 1001):
    if i % 50 == 1:
        parts.append(f"# batch {i}\n")
    parts.append(f"{i};user{i % 37};{cities[i % 4]};{i * 13 % 1000};{['yes', 'no', ''][i % 3]}\n")
text = "".join(parts) * 60

rows = comments = fields = quoted = empties = chars = total = 0
lines = text.splitlines()
data = []
for line in lines:
    if line.startswith("#"):
        comments += 1
    else:
        data.append(line)
for line, row in zip(data, csv.reader(data, delimiter=";")):
    rows += 1
    quoted += line.count('"') // 2
    total += int(row[0])
    for f in row[1:]:
        fields += 1
        chars += len(f)
        if not f:
            empties += 1
print(len(text), rows, comments, fields, quoted, empties, chars, total)
