def insert_key(node, k):
    if node is None:
        return [k, None, None, 1]
    if k < node[0]:
        node[1] = insert_key(node[1], k)
    elif k > node[0]:
        node[2] = insert_key(node[2], k)
    else:
        node[3] += 1
    return node


def walk(node, visit):
    if node:
        walk(node[1], visit)
        visit(node)
        walk(node[2], visit)


def height(node):
    return 1 + max(height(node[1]), height(node[2])) if node else 0


def lookup(node, k):
    while node:
        if k == node[0]:
            return node[3]
        node = node[1] if k < node[0] else node[2]
    return 0


class Stats:
    def __init__(self):
        self.n = 0
        self.total = 0
        self.most = 0
        self.last_key = -1
        self.unordered = 0

    def visit(self, node):
        self.n += 1
        self.total += node[3]
        if node[3] > self.most:
            self.most = node[3]
        if node[0] <= self.last_key:
            self.unordered += 1
        self.last_key = node[0]


range_sum = 0


def in_range(lo, hi):
    def visit(node):
        global range_sum
        if node[0] >= lo and node[0] < hi:
            range_sum += node[3]
    return visit


seed = 7


def rand():
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed


tree = None
for i in range(20000):
    tree = insert_key(tree, rand() % 40000)
stats = Stats()
walk(tree, stats.visit)
for i in range(1, 9):
    walk(tree, in_range(i * 4000, i * 4000 + 2000))
keys = []
walk(tree, lambda node: keys.append(node[0]))
found = 0
for i in range(20000):
    found += lookup(tree, rand() % 40000)
print(stats.n, stats.total, stats.most, stats.unordered, height(tree), range_sum, len(keys), keys[999], found)
