total = 0
for i in range(1, 200001):
    r = [i, str(i), "id-" + str(i)]
    total += len(r[2])
print(total)
