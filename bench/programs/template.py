# template: letters filled from a template by replace of {name} placeholders, and the same by a scan
tpl = """Dear {name},

Your order {order} of {qty} items from {city} ships on {day}.
The total is {total} units; {name}, thank you for shopping with us.
Reference {order}/{city}/{day}. Questions? Reply to this letter, {name}.
"""
names = ["Ann Lee", "Bo Park", "Cy Moss", "Dee Ray", "Eve Stone", "Fay Wu"]
cities = ["Paris", "Oslo", "Lima", "Kyoto", "Quito"]
days = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday"]
seed = 13
def rand(n):
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed % n + 1
out = []
vals = {}
for i in range(1, 12001):
    vals["name"] = names[rand(6) - 1]
    vals["order"] = "A-" + str(100000 + i)
    vals["qty"] = str(rand(50))
    vals["city"] = cities[rand(5) - 1]
    vals["day"] = days[rand(5) - 1]
    vals["total"] = str(rand(99999))
    if i % 2 == 1:
        letter = tpl
        for k in ["name", "order", "qty", "city", "day", "total"]:
            letter = letter.replace("{" + k + "}", vals[k])
    else:
        parts = []
        pos = 0
        while True:
            j = tpl.find("{", pos)
            if j < 0: break
            e = tpl.find("}", j)
            if e < 0: break
            parts.append(tpl[pos:j])
            k = tpl[j + 1:e]
            parts.append(vals.get(k, "{" + k + "}"))
            pos = e + 1
        parts.append(tpl[pos:])
        letter = "".join(parts)
    out.append(letter)
out = "".join(out)
print(len(out), out.count("{"), out.count("\n"))
j = out.find("A-100777")
print(out[j:j + 40])
