# invoice: 40,000 invoice lines of money with a tax rate per line, formed into fixed-width columns
seed = 7
def rand():
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed

def money(c):
    sign = '-' if c < 0 else ''
    d, cc = divmod(abs(c), 100)
    return f"{sign}${d:,}".replace(",", "'") + f".{cc:02d}"

def round_half_out(n, d):
    q, r = divmod(abs(n), d)
    if 2 * r >= d:
        q += 1
    return q if n >= 0 else -q

customers = ["Acme", "Borealis", "Cinder", "Dunmore", "Elbridge", "Foxglove", "Gannet", "Hollis", "Ivory"]
items = ["bolt", "washer", "gear", "spring", "hinge", "lever", "valve", "gasket"]
rates = [0, 5, 8, 20]
parts = []
net_by = {}; tax_by = {}; lines_by = {}; by_rate = {}
total_net = 0; total_tax = 0
for i in range(1, 40001):
    cust = customers[rand() % 9]
    item = items[rand() % 8]
    rate = rates[rand() % 4]
    price = rand() % 50000 - 5000
    qty = rand() % 12 + 1
    net = price * qty
    tax = round_half_out(net * rate, 100)
    gross = net + tax
    net_by[cust] = net_by.get(cust, 0) + net
    tax_by[cust] = tax_by.get(cust, 0) + tax
    lines_by[cust] = lines_by.get(cust, 0) + 1
    by_rate[rate] = by_rate.get(rate, 0) + tax
    total_net += net
    total_tax += tax
    parts.append(f"{i:>6} {cust:<10}{item:<8}{qty:>3}{money(price):>11}{money(net):>13}{rate:>3}%"
                 f"{money(tax):>11}{money(gross):>13}\n")
out = "".join(parts)
print("chars", len(out), "net", money(total_net), "tax", money(total_tax))
print(out[:out.index("\n") + 1])
print(out[-81:])
for cust in customers:
    print(f"{cust:<10}", f"{lines_by[cust]:>6}", f"{money(net_by[cust]):>16}", f"{money(tax_by[cust]):>14}")
for rate in rates:
    print(f"{rate:>3}", "%", money(by_rate[rate]))
