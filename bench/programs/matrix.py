# matrix: float matrices as lists of rows: products, elimination with partial pivoting
seed = 3
def rand():
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed
n = 100
def random_matrix():
    return [[(rand() % 2001 - 1000) / 100.0 for _ in range(n)] for _ in range(n)]
def mat_mul(a, b):
    c = []
    for i in range(n):
        arow = a[i]
        row = []
        for j in range(n):
            s = 0.0
            for k in range(n):
                s = s + arow[k] * b[k][j]
            row.append(s)
        c.append(row)
    return c
def solve(a, rhs):
    m = [r[:] for r in a]
    x = rhs[:]
    for col in range(n):
        p = col; best = abs(m[col][col])
        for r in range(col + 1, n):
            if abs(m[r][col]) > best:
                best = abs(m[r][col]); p = r
        if p != col:
            m[p], m[col] = m[col], m[p]
            x[p], x[col] = x[col], x[p]
        rowp = m[col]
        for r in range(col + 1, n):
            rowi = m[r]
            f = rowi[col] / rowp[col]
            if f != 0.0:
                for k in range(col, n):
                    rowi[k] = rowi[k] - f * rowp[k]
                x[r] = x[r] - f * x[col]
    for r in range(n - 1, -1, -1):
        s = x[r]
        rowi = m[r]
        for k in range(r + 1, n):
            s = s - rowi[k] * x[k]
        x[r] = s / rowi[r]
    return x
def show(v):
    return int(round(v * 1000))
a = random_matrix()
b = random_matrix()
c = mat_mul(a, b)
trace = 0.0
for i in range(n):
    trace += c[i][i]
print("trace", show(trace), "corner", show(c[0][0]), show(c[n - 1][n - 1]))
worst = 0.0
for t in range(1, 7):
    rhs = [((i * t) % 17) - 8.0 for i in range(1, n + 1)]
    x = solve(c, rhs)
    for i in range(n):
        s = 0.0
        for k in range(n):
            s = s + c[i][k] * x[k]
        if abs(s - rhs[i]) > worst:
            worst = abs(s - rhs[i])
    print("system", t, "x1", show(x[0]), "xn", show(x[n - 1]))
print("residual below 1e-6:", "true" if worst < 0.000001 else "false")
