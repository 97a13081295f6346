local seed = 5
local function rand()
  seed = (seed * 75 + 74) % 65537
  return seed
end

local sylls = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ba", "do", "el", "an", "ou", "zy"}
local parts = {}
for i = 1, 8000 do
  local n = rand() % 9 + 4
  local ws = {}
  for j = 1, n do
    local w = sylls[rand() % 14 + 1]
    for _ = 1, rand() % 3 do
      w = w .. sylls[rand() % 14 + 1]
    end
    if j == 1 then w = w:sub(1, 1):upper() .. w:sub(2) end
    ws[#ws + 1] = w
  end
  local line = table.concat(ws, " ")
  if rand() % 4 == 0 then line = line .. "." end
  parts[#parts + 1] = line
end
local text = table.concat(parts, "\n")

local counts, ndistinct = {}, 0
local caps, vowels, early = 0, 0, 0
local report = {}
local n = 0
local line_out
for line in (text .. "\n"):gmatch("([^\n]*)\n") do
  n = n + 1
  local ws = {}
  for w in (line .. " "):gmatch("([^ ]*) ") do ws[#ws + 1] = w end
  local best = ""
  for _, w in ipairs(ws) do
    local k = w:lower()
    local c = counts[k]
    if c == nil then ndistinct = ndistinct + 1; c = 0 end
    counts[k] = c + 1
    if #w > #best then best = w end
  end
  local lc, lv, le = 0, 0, 0
  for p = 1, #line do
    local c = line:sub(p, p)
    if c >= "A" and c <= "Z" then
      lc = lc + 1
    elseif ("aeiou"):find(c, 1, true) then
      lv = lv + 1
    elseif c >= "a" and c <= "m" then
      le = le + 1
    end
  end
  caps, vowels, early = caps + lc, vowels + lv, early + le
  line_out = string.format("%5d: %d words, longest %s (%d/%d/%d)", n, #ws, best, lc, lv, le)
  report[#report + 1] = line_out
  report[#report + 1] = "\n"
end
report = table.concat(report)

local pairs_ = {}
for k, v in pairs(counts) do pairs_[#pairs_ + 1] = {k, v} end
table.sort(pairs_, function(a, b)
  if a[2] == b[2] then return a[1] < b[1] end
  return a[2] > b[2]
end)
local top = {}
for i = 1, 10 do top[i] = pairs_[i][1] .. "=" .. pairs_[i][2] end
print(#text .. " " .. #report .. " " .. ndistinct .. " " .. caps .. " " .. vowels .. " " .. early)
print(table.concat(top, " "))
print(line_out)
