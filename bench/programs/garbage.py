line = "alpha beta gamma delta epsilon zeta eta theta"
n = 0
for _ in range(200000):
    n += len(line.split(" "))
print(n)
