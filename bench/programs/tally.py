counts = {}
x = 1
for _ in range(1000000):
    x = (x * 75 + 74) % 65537
    k = str(x % 50000)
    counts[k] = counts.get(k, 0) + 1
print(len(counts), counts["1"], counts["49999"])
