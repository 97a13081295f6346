-- invoice: 40,000 invoice lines of money with a tax rate per line, formed into fixed-width columns
local seed = 7
local function rand() seed = (seed * 75 + 74) % 65537 return seed end
local function money(c)
  local sign = c < 0 and "-" or ""
  c = math.abs(c)
  local d, cc = c // 100, c % 100
  local s = tostring(d)
  local parts = {}
  while #s > 3 do table.insert(parts, 1, s:sub(-3)) s = s:sub(1, -4) end
  table.insert(parts, 1, s)
  return sign .. "$" .. table.concat(parts, "'") .. string.format(".%02d", cc)
end
local function round_half_out(n, d)
  local a = math.abs(n)
  local q, r = a // d, a % d
  if 2 * r >= d then q = q + 1 end
  return n >= 0 and q or -q
end
local function say(...) print(table.concat({...}, " ")) end
local customers = {"Acme", "Borealis", "Cinder", "Dunmore", "Elbridge", "Foxglove", "Gannet", "Hollis", "Ivory"}
local items = {"bolt", "washer", "gear", "spring", "hinge", "lever", "valve", "gasket"}
local rates = {0, 5, 8, 20}
local parts = {}
local net_by, tax_by, lines_by, by_rate = {}, {}, {}, {}
local total_net, total_tax = 0, 0
for i = 1, 40000 do
  local cust = customers[rand() % 9 + 1]
  local item = items[rand() % 8 + 1]
  local rate = rates[rand() % 4 + 1]
  local price = rand() % 50000 - 5000
  local qty = rand() % 12 + 1
  local net = price * qty
  local tax = round_half_out(net * rate, 100)
  local gross = net + tax
  net_by[cust] = (net_by[cust] or 0) + net
  tax_by[cust] = (tax_by[cust] or 0) + tax
  lines_by[cust] = (lines_by[cust] or 0) + 1
  by_rate[rate] = (by_rate[rate] or 0) + tax
  total_net = total_net + net
  total_tax = total_tax + tax
  parts[#parts + 1] = string.format("%6d %-10s%-8s%3d%11s%13s%3d%%%11s%13s\n", i, cust, item, qty,
    money(price), money(net), rate, money(tax), money(gross))
end
local out = table.concat(parts)
say("chars", #out, "net", money(total_net), "tax", money(total_tax))
print(out:sub(1, out:find("\n")))
print(out:sub(-81))
for _, cust in ipairs(customers) do
  say(string.format("%-10s", cust), string.format("%6d", lines_by[cust]),
        string.format("%16s", money(net_by[cust])), string.format("%14s", money(tax_by[cust])))
end
for _, rate in ipairs(rates) do say(string.format("%3d", rate), "%", money(by_rate[rate])) end
