-- ledger: 50,000 sales rows of dates and money built into a text report
local seed = 21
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
local mons = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}
local names = {"Ann", "Bertrand", "Cy", "Dolores", "Ed", "Fatima", "Gus"}
local days = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"}
local parts = {}
local by_month, month_order, count_month, by_name = {}, {}, {}, {}
local by_day = {0, 0, 0, 0, 0, 0, 0}
local grand, refunds = 0, 0
for i = 1, 50000 do
  local d = os.date("*t", os.time({year = 2025, month = 1, day = 1 + i // 70, hour = 12}))
  local name = names[rand() % 7 + 1]
  local price = rand() % 20000 - 2000
  local qty = rand() % 9 + 1
  local amount = price * qty
  if amount < 0 then refunds = refunds + 1 end
  local iso = string.format("%d-%02d-%02d", d.year, d.month, d.day)
  local key = iso:sub(1, 7)
  if not by_month[key] then by_month[key] = 0 count_month[key] = 0 month_order[#month_order + 1] = key end
  by_month[key] = by_month[key] + amount
  count_month[key] = count_month[key] + 1
  by_name[name] = (by_name[name] or 0) + amount
  local wd = (d.wday + 5) % 7 + 1
  by_day[wd] = by_day[wd] + amount
  grand = grand + amount
  local formed = d.day .. "-" .. mons[d.month] .. "-" .. d.year
  parts[#parts + 1] = string.format("%6d  %s  %11s  %-9s%3d x %10s = %12s\n",
    i, iso, formed, name, qty, money(price), money(amount))
end
local report = table.concat(parts)
print("report " .. #report .. " chars, grand total " .. money(grand) .. " refunds " .. refunds)
print(report:sub(1, report:find("\n")))
print(report:sub(-68))
for _, key in ipairs(month_order) do
  local total, n = by_month[key], count_month[key]
  local avg = math.abs(total) // n * (total >= 0 and 1 or -1)
  print(key .. " " .. string.format("%16s", money(total)) .. " " .. string.format("%5d", n) .. " " .. string.format("%10s", money(avg)))
end
for w = 1, 7 do print(days[w] .. " " .. money(by_day[w])) end
for _, name in ipairs(names) do print(string.format("%-9s", name) .. " " .. money(by_name[name])) end
