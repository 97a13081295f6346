def classify(n):
    if n % 15 == 0:
        return "fizzbuzz"
    elif n % 5 == 0:
        return "buzz"
    elif n % 3 == 0:
        return "fizz"
    return "number"


f = b = fb = acc = 0
for i in range(1, 1000001):
    c = classify(i)
    if c == "fizzbuzz":
        fb += 1
    elif c == "buzz":
        b += 1
    elif c == "fizz":
        f += 1
    elif c == "number":
        if i % 2 == 1:
            acc += i % 7
        else:
            acc -= 1
print(f, b, fb, acc)
