local cities = {"Paris", '"Oslo; Norway"', "Lima", '"Rio; Brazil"'}
local flags = {"yes", "no", ""}
local parts = {}
for i = 1, 1000 do
  if i % 50 == 1 then parts[#parts + 1] = "# batch " .. i .. "\n" end
  parts[#parts + 1] = string.format("%d;user%d;%s;%d;%s\n", i, i % 37, cities[i % 4 + 1], i * 13 % 1000, flags[i % 3 + 1])
end
local text = string.rep(table.concat(parts), 60)

local find, sub, byte = string.find, string.sub, string.byte
local rows, comments, fields, quoted, empties, chars, total = 0, 0, 0, 0, 0, 0, 0
local pos, n = 1, #text
while pos <= n do
  if byte(text, pos) == 35 then -- "#"
    pos = find(text, "\n", pos, true) + 1
    comments = comments + 1
  else
    local semi = find(text, ";", pos, true)
    total = total + tonumber(sub(text, pos, semi - 1))
    pos = semi + 1
    while true do
      local f
      if byte(text, pos) == 34 then -- a quoted field
        local close = find(text, '"', pos + 1, true)
        f = sub(text, pos + 1, close - 1)
        pos = close + 1
        quoted = quoted + 1
      else
        local e = find(text, "[;\n]", pos)
        f = sub(text, pos, e - 1)
        pos = e
      end
      fields = fields + 1
      chars = chars + #f
      if #f == 0 then empties = empties + 1 end
      if byte(text, pos) == 59 then pos = pos + 1 else break end
    end
    pos = pos + 1 -- the line end
    rows = rows + 1
  end
end
print(n .. " " .. rows .. " " .. comments .. " " .. fields .. " " .. quoted .. " " .. empties .. " " .. chars .. " " .. total)
