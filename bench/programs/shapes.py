class Circle:
    def __init__(self, r):
        self.r = r

    def area(self):
        return self.r * self.r * 3


class Rect:
    def __init__(self, w, h):
        self.w = w
        self.h = h

    def area(self):
        return self.w * self.h


class Tri:
    def __init__(self, b, h):
        self.b = b
        self.h = h

    def area(self):
        return self.b * self.h // 2


shapes = []
for i in range(1, 1001):
    shapes.append(Circle(i % 7 + 1))
    shapes.append(Rect(i % 5 + 1, i % 3 + 2))
    shapes.append(Tri(i % 4 * 2 + 2, i % 6 + 1))


def get_area(s):
    return s.area()


def apply_all(f, items):
    total = 0
    for item in items:
        total += f(item)
    return total


total = 0
for _ in range(200):
    total += apply_all(get_area, shapes)
print(total)
