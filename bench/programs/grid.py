seed = 9


def rand():
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed


W = 160
N = W * W
grid = "".join("#" if rand() % 10 < 3 else "." for _ in range(N))
dist = []
queue = []


def try_cell(q, d):
    if grid[q] == "." and dist[q] < 0:
        dist[q] = d
        queue.append(q)


reached_total = 0
far = 0
dsum = 0
for s in range(6):
    start = rand() * 7 % N
    while grid[start] != ".":
        start = (start + 1) % N
    dist = [-1] * N
    queue = [start]
    dist[start] = 0
    head = 0
    while head < len(queue):
        p = queue[head]
        head += 1
        d = dist[p] + 1
        x = p % W
        if x > 0:
            try_cell(p - 1, d)
        if x < W - 1:
            try_cell(p + 1, d)
        if p >= W:
            try_cell(p - W, d)
        if p + W < N:
            try_cell(p + W, d)
        dsum += d - 1
    reached_total += len(queue)
    far = max(far, dist[queue[-1]])
walls = grid.count("#")
print(walls, reached_total, far, dsum)
