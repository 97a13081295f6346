# ledger: 50,000 sales rows of dates and money built into a text report
import datetime
seed = 21
def rand():
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed

def money(c):
    sign = '-' if c < 0 else ''
    d, cc = divmod(abs(c), 100)
    return f"{sign}${d:,}".replace(",", "'") + f".{cc:02d}"

def form_date(d):
    return f"{d.day}-{d.strftime('%b')}-{d.year}"

names = ["Ann", "Bertrand", "Cy", "Dolores", "Ed", "Fatima", "Gus"]
days = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
start = datetime.date(2025, 1, 1)
parts = []
by_month = {}; count_month = {}; by_name = {}
by_day = [0] * 7
grand = 0; refunds = 0
for i in range(1, 50001):
    d = start + datetime.timedelta(days=i // 70)
    name = names[rand() % 7]
    price = rand() % 20000 - 2000
    qty = rand() % 9 + 1
    amount = price * qty
    if amount < 0:
        refunds += 1
    iso = f"{d.year}-{d.month:02d}-{d.day:02d}"
    key = iso[:7]
    by_month[key] = by_month.get(key, 0) + amount
    count_month[key] = count_month.get(key, 0) + 1
    by_name[name] = by_name.get(name, 0) + amount
    by_day[d.isoweekday() - 1] += amount
    grand += amount
    parts.append(f"{i:>6}  {iso}  {form_date(d):>11}  {name:<9}{qty:>3} x {money(price):>10} = {money(amount):>12}\n")
report = "".join(parts)
print("report", len(report), "chars, grand total", money(grand), "refunds", refunds)
print(report[:report.index("\n") + 1])
print(report[-68:])
for key, total in by_month.items():
    n = count_month[key]
    avg = abs(total) // n * (1 if total >= 0 else -1)
    print(key, f"{money(total):>16}", f"{n:>5}", f"{money(avg):>10}")
for w in range(7):
    print(days[w], money(by_day[w]))
for name in names:
    print(f"{name:<9}", money(by_name[name]))
