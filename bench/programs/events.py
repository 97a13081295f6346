seed = 3


def rand():
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed


names = ["acct%d" % i for i in range(1, 41)]
accounts = [[nm, 1000, 0] for nm in names]
registry = {a[0]: a for a in accounts}
tally = {"deposit": 0, "withdraw": 0, "transfer": 0, "interest": 0}
queue = []
seq = 0
now = 0
failed = 0


def schedule(t, kind, who, amount):
    global seq
    seq += 1
    queue.append([t, seq, kind, who, amount])


def each_account(f):
    for a in accounts:
        f(a)


def add_interest(a):
    if a[1] < 100000:
        a[1] += a[1] // 100


def handle(e):
    global failed
    kind = e[2]
    tally[kind] += 1
    if kind == "deposit":
        a = registry[e[3]]
        a[1] += e[4]
        a[2] += 1
    elif kind == "withdraw":
        a = registry[e[3]]
        if a[1] >= e[4]:
            a[1] -= e[4]
            a[2] += 1
        else:
            failed += 1
            schedule(now + 5, "deposit", e[3], e[4] // 2)
    elif kind == "transfer":
        a = registry[e[3]]
        b = registry[names[e[4] % 40]]
        amt = a[1] // 10
        a[1] -= amt
        b[1] += amt
        a[2] += 1
        b[2] += 1
    else:
        each_account(add_interest)


kinds = ["deposit", "deposit", "deposit", "deposit", "withdraw", "withdraw", "withdraw",
         "transfer", "transfer", "interest"]
handled = 0
longest = 0
for r in range(10000):
    for _ in range(3):
        t = now + rand() % 20
        kind = kinds[rand() % 10]
        who = names[rand() % 40]
        amount = rand() % 500 + 1
        schedule(t, kind, who, amount)
    queue.sort(key=lambda e: (e[0], e[1]))
    if len(queue) > longest:
        longest = len(queue)
    while queue and queue[0][0] <= now:
        handle(queue.pop(0))
        handled += 1
    now += 1

total = 0
ops = 0
check = 0
rich = accounts[0]
for a in accounts:
    total += a[1]
    ops += a[2]
    check = (check * 31 + a[1]) % 1000003
    if a[1] > rich[1]:
        rich = a
print(handled, failed, len(queue), longest, total, ops, check, rich[0])
print(tally["deposit"], tally["withdraw"], tally["transfer"], tally["interest"])
