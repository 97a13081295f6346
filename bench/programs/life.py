# life: game of life on a 48x48 torus of nested lists, 60 generations
size = 48
seed = 7
def rand():
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed

def make_grid():
    return [[0] * size for _ in range(size)]

grid = make_grid()
for y in range(size):
    for x in range(size):
        if rand() % 3 == 0:
            grid[y][x] = 1

def count_at(g, y, x):
    n = 0
    for dy in (-1, 0, 1):
        yy = (y + dy) % size
        for dx in (-1, 0, 1):
            if dy != 0 or dx != 0:
                xx = (x + dx) % size
                n += g[yy][xx]
    return n

def step(g):
    new = make_grid()
    for y in range(size):
        row = new[y]
        for x in range(size):
            n = count_at(g, y, x)
            if g[y][x] == 1:
                if n == 2 or n == 3:
                    row[x] = 1
            elif n == 3:
                row[x] = 1
    return new

def population(g):
    return sum(sum(r) for r in g)

def signature(g):
    s = 0
    for y in range(size):
        for x in range(size):
            if g[y][x] == 1:
                s = (s + (y + 1) * 31 + (x + 1)) % 1000003
    return s

print("start", population(grid))
for gen in range(1, 61):
    grid = step(grid)
    if gen % 10 == 0:
        print("gen", gen, "pop", population(grid), "sig", signature(grid))
