def make_adder(k):
    def f(x):
        return (x + k) % 13
    return f


def make_scaler(k):
    def f(x):
        return x * k % 1000
    return f


fns = []
for i in range(1, 51):
    fns.append(make_adder(i))
    fns.append(make_scaler(i))
total = 0
for n in range(1, 10001):
    x = n
    for f in fns:
        x = f(x)
    total += x
print(total)
