class Tool:
    def __init__(self, qty=1, price=10):
        self.qty = qty
        self.price = price

    def value(self):
        return self.qty * self.price

    def weight(self):
        return self.qty * 3

    def restock(self, n):
        self.qty += n


class Food:
    def __init__(self, qty=1, days=10):
        self.qty = qty
        self.price = 4
        self.days = days

    def value(self):
        if self.days < 3:
            return self.qty * self.price - self.qty
        return self.qty * self.price

    def weight(self):
        return self.qty

    def restock(self, n):
        self.qty += n
        self.days = 10


class Book:
    def __init__(self, pages=100):
        self.qty = 1
        self.price = 12
        self.pages = pages

    def value(self):
        return self.qty * self.price

    def weight(self):
        return self.qty * self.pages % 97 + self.qty

    def restock(self, n):
        self.qty += n * 2


class Gadget:
    def __init__(self, qty=1, parts=2):
        self.qty = qty
        self.price = 30
        self.parts = parts

    def value(self):
        return self.qty * self.price + self.parts * 5

    def weight(self):
        return self.qty * 2 + self.parts

    def restock(self, n):
        if n > 3:
            self.qty += n - 1
        else:
            self.qty += n


items = []
for i in range(1, 1251):
    items.append(Tool(i % 7 + 1, i % 13 + 5))
    items.append(Food(i % 9 + 1, i % 12))
    items.append(Book(i % 300 + 50))
    items.append(Gadget(i % 3 + 1, i % 6))


def get_value(it):
    return it.value()


def get_weight(it):
    return it.weight()


def sum_by(f, lst):
    total = 0
    for it in lst:
        total += f(it)
    return total


def count_if(pred, lst):
    n = 0
    for it in lst:
        if pred(it):
            n += 1
    return n


def worth_more(limit):
    return lambda it: it.value() > limit


def lighter(limit):
    return lambda it: it.weight() < limit


values = weights = dear = light = 0
for turn in range(1, 13):
    values += sum_by(get_value, items)
    weights += sum_by(get_weight, items)
    dear += count_if(worth_more(turn * 10), items)
    light += count_if(lighter(turn + 5), items)
    # restock every item whose number falls on this round
    n = 0
    for it in items:
        n += 1
        if n % 12 == turn - 1:
            it.restock(turn % 4 + 1)
print(values, weights, dear, light)
