heap = []


def push(v):
    heap.append(v)
    i = len(heap)
    up = 0
    while i > 1:
        p = i // 2
        pv = heap[p - 1]
        if pv <= v:
            heap[i - 1] = v
            return up
        heap[i - 1] = pv
        i = p
        up += 1
    heap[0] = v
    return up


def pop():
    top = heap[0]
    last = heap.pop()
    n = len(heap)
    if n == 0:
        return top
    i = 1
    while i * 2 <= n:
        c = i * 2
        cv = heap[c - 1]
        if c < n:
            rv = heap[c]
            if rv < cv:
                c += 1
                cv = rv
        if last <= cv:
            heap[i - 1] = last
            return top
        heap[i - 1] = cv
        i = c
    heap[i - 1] = last
    return top


seed = 42


def rand():
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed


check = 0
bad = 0
prev = -1
moves = 0


def popped(v):
    global check, bad, prev
    if v < prev:
        bad += 1
    prev = v
    check = (check * 31 + v) % 1000003


for i in range(50000):
    moves += push(rand())
# a scheduler's churn: take the earliest, put back one a little later
for i in range(25000):
    v = pop()
    popped(v)
    moves += push(v + rand() % 1000)
while heap:
    popped(pop())
print(check, bad, prev, moves)
