local parts = {}
for i = 1, 1000 do
  parts[i] = string.format('let v%d = f(x%d, %d) + "s%d" *%d;\n', i % 97, i % 13, i * 7 % 1000, i % 11, i % 5)
end
local text = string.rep(table.concat(parts), 32)

local find, sub = string.find, string.sub
local tokens, t = {}, 0
local pos, n = 1, #text
while pos <= n do
  local _, e = find(text, "^[ \t\n]+", pos)
  if not e then
    _, e = find(text, "^[%a_][%w_]*", pos)
    if e then
      t = t + 1; tokens[t] = {"name", sub(text, pos, e)}
    else
      _, e = find(text, "^%d+", pos)
      if e then
        t = t + 1; tokens[t] = {"number", tonumber(sub(text, pos, e))}
      else
        _, e = find(text, '^"[^"]*"', pos)
        if e then
          t = t + 1; tokens[t] = {"text", sub(text, pos, e)}
        else
          e = pos
          t = t + 1; tokens[t] = {"other", sub(text, pos, e)}
        end
      end
    end
  end
  pos = e + 1
end
local names, numbers, texts, others, total = 0, 0, 0, 0, 0
for i = 1, t do
  local kind = tokens[i][1]
  if kind == "name" then names = names + 1
  elseif kind == "number" then numbers = numbers + 1; total = total + tokens[i][2]
  elseif kind == "text" then texts = texts + 1
  else others = others + 1 end
end
print(n .. " " .. t .. " " .. names .. " " .. numbers .. " " .. texts .. " " .. others .. " " .. total)
