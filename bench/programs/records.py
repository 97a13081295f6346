class Point:
    def __init__(self, x=0, y=0, group=0):
        self.x = x
        self.y = y
        self.z = 0
        self.w = 0
        self.label = ""
        self.visible = True
        self.weight = 1
        self.tag = None
        self.kind = 'plain'
        self.group = group


class Box:
    def __init__(self, lo, hi):
        self.lo = lo
        self.hi = hi

    def area(self):
        return (self.hi.x - self.lo.x) * (self.hi.y - self.lo.y)


class Vec:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def len2(self):
        return self.x * self.x + self.y * self.y


def vec(a, b):
    return Vec(a, b)


items = [Point(x=i, y=i * 2, group=i % 10) for i in range(1, 20001)]
boxes = [Box(Point(x=i), Point(x=i + 3, y=4)) for i in range(1, 5001)]
vs = [vec(i % 100, i % 7) for i in range(1, 5001)]
total = 0
for _ in range(5):
    for p in items:
        total += p.x + p.group
    for b in boxes:
        total += b.area()
    for v in vs:
        total += v.len2()
print(total)
