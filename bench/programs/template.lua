-- template: letters filled from a template by replacing {name} placeholders, and the same by a scan
local tpl = [[Dear {name},

Your order {order} of {qty} items from {city} ships on {day}.
The total is {total} units; {name}, thank you for shopping with us.
Reference {order}/{city}/{day}. Questions? Reply to this letter, {name}.
]]
local names = {"Ann Lee", "Bo Park", "Cy Moss", "Dee Ray", "Eve Stone", "Fay Wu"}
local cities = {"Paris", "Oslo", "Lima", "Kyoto", "Quito"}
local days = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"}
local seed = 13
local function rand(n)
  seed = (seed * 75 + 74) % 65537
  return seed % n + 1
end
local function replace_all(s, pat, val)
  local parts, pos = {}, 1
  while true do
    local i, j = string.find(s, pat, pos, true)
    if not i then break end
    parts[#parts + 1] = string.sub(s, pos, i - 1)
    parts[#parts + 1] = val
    pos = j + 1
  end
  parts[#parts + 1] = string.sub(s, pos)
  return table.concat(parts)
end
local out = {}
local vals = {}
local keys = {"name", "order", "qty", "city", "day", "total"}
for i = 1, 12000 do
  vals.name = names[rand(6)]
  vals.order = "A-" .. (100000 + i)
  vals.qty = tostring(rand(50))
  vals.city = cities[rand(5)]
  vals.day = days[rand(5)]
  vals.total = tostring(rand(99999))
  local letter
  if i % 2 == 1 then
    letter = tpl
    for _, k in ipairs(keys) do letter = replace_all(letter, "{" .. k .. "}", vals[k]) end
  else
    local parts, pos = {}, 1
    while true do
      local j = string.find(tpl, "{", pos, true)
      if not j then break end
      local e = string.find(tpl, "}", j, true)
      if not e then break end
      parts[#parts + 1] = string.sub(tpl, pos, j - 1)
      local k = string.sub(tpl, j + 1, e - 1)
      parts[#parts + 1] = vals[k] or ("{" .. k .. "}")
      pos = e + 1
    end
    parts[#parts + 1] = string.sub(tpl, pos)
    letter = table.concat(parts)
  end
  out[#out + 1] = letter
end
out = table.concat(out)
local _, left = string.gsub(out, "{", "")
local _, lines = string.gsub(out, "\n", "")
print(#out .. " " .. left .. " " .. lines)
local j = string.find(out, "A-100777", 1, true)
print(string.sub(out, j, j + 39))
