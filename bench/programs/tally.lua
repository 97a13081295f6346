local counts, distinct = {}, 0
local x = 1
for _ = 1, 1000000 do
  x = (x * 75 + 74) % 65537
  local k = tostring(x % 50000)
  local c = counts[k]
  if not c then distinct = distinct + 1 end
  counts[k] = (c or 0) + 1
end
print(distinct .. " " .. counts["1"] .. " " .. counts["49999"])
