-- tokfind: a 1 MB source text cut into words and strings with find, sub and a trim
local names = {"set", "print", "count", "total", "item", "width", "append", "loop", "if", "else"}
local seed = 19
local function rand(n)
  seed = (seed * 75 + 74) % 65537
  return seed % n + 1
end
local parts = {}
for i = 1, 30000 do
  parts[#parts + 1] = ({"", "    ", "  ", "\t"})[rand(4)]
  for _ = 1, rand(5) do
    parts[#parts + 1] = names[rand(10)]
    if 1 == rand(3) then parts[#parts + 1] = ' "text ' .. rand(99) .. '" ' else parts[#parts + 1] = " " end
  end
  if 1 == rand(4) then parts[#parts + 1] = "; note " .. i end
  parts[#parts + 1] = "   \n"
end
local src = table.concat(parts)
local function trim(s) return (string.gsub(s, "^[ \t\r\n]+", ""):gsub("[ \t\r\n]+$", "")) end
local tokens = {}
local strings, words, comments, chars = 0, 0, 0, 0
local pos, n = 1, #src
while pos <= n do
  local eol = string.find(src, "\n", pos, true) or (n + 1)
  local line = trim(string.sub(src, pos, eol - 1))
  local c = string.find(line, ";", 1, true)
  if c then
    comments = comments + 1
    line = trim(string.sub(line, 1, c - 1))
  end
  while #line > 0 do
    if string.sub(line, 1, 1) == '"' then
      local e = string.find(line, '"', 2, true)
      tokens[#tokens + 1] = '"' .. string.sub(line, 2, e - 1) .. '"'
      strings = strings + 1
      line = trim(string.sub(line, e + 1))
    else
      local e = string.find(line, " ", 1, true) or (#line + 1)
      local w = string.sub(line, 1, e - 1)
      tokens[#tokens + 1] = w
      words = words + 1
      chars = chars + #w
      line = trim(string.sub(line, e))
    end
  end
  pos = eol + 1
end
print(#src .. " " .. #tokens .. " " .. words .. " " .. strings .. " " .. comments .. " " .. chars)
local show = {}
for i = 1001, 1008 do show[#show + 1] = tokens[i] end
print("[" .. table.concat(show, " ") .. "]")
