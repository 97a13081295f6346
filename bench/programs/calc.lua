local seed = 11
local function rand()
  seed = (seed * 75 + 74) % 65537
  return seed
end

local gen_expr, gen_term, gen_factor
function gen_expr(depth)
  local s = gen_term(depth)
  for _ = 1, rand() % 3 do
    s = s .. (rand() % 2 == 1 and " + " or " - ") .. gen_term(depth)
  end
  return s
end

function gen_term(depth)
  local s = gen_factor(depth)
  local k = rand() % 4
  if k == 0 then s = s .. "*" .. gen_factor(depth)
  elseif k == 1 then s = s .. " % " .. (rand() % 8 + 2) end
  return s
end

function gen_factor(depth)
  if rand() % 10 == 0 then return "-" .. gen_factor(depth) end
  if depth < 3 and rand() % 3 == 0 then return "(" .. gen_expr(depth + 1) .. ")" end
  return tostring(rand() % 100)
end

local function tokenize(s)
  local toks = {}
  local i, n = 1, #s
  while i <= n do
    local c = s:byte(i)
    if c >= 48 and c <= 57 then
      local v = 0
      while i <= n do
        c = s:byte(i)
        if c < 48 or c > 57 then break end
        v = v * 10 + c - 48
        i = i + 1
      end
      toks[#toks + 1] = v
    elseif c == 32 then
      i = i + 1
    else
      toks[#toks + 1] = string.char(c)
      i = i + 1
    end
  end
  return toks
end

local toks, pos = nil, 1
local parse_expr, parse_term, parse_factor
function parse_expr()
  local v = parse_term()
  while true do
    local t = toks[pos]
    if t == "+" then pos = pos + 1; v = v + parse_term()
    elseif t == "-" then pos = pos + 1; v = v - parse_term()
    else return v end
  end
end

function parse_term()
  local v = parse_factor()
  while true do
    local t = toks[pos]
    if t == "*" then pos = pos + 1; v = v * parse_factor() % 10007
    elseif t == "%" then pos = pos + 1; v = v % parse_factor()
    else return v end
  end
end

function parse_factor()
  local t = toks[pos]
  pos = pos + 1
  if type(t) == "number" then return t end
  if t == "(" then
    local v = parse_expr()
    pos = pos + 1
    return v
  end
  if t == "-" then return -parse_factor() end
  error("bad token: " .. tostring(t))
end

local out, total, ntoks, line = {}, 0, 0, nil
for i = 1, 6000 do
  local expr = gen_expr(0)
  toks = tokenize(expr)
  ntoks = ntoks + #toks
  pos = 1
  local v = parse_expr()
  total = total + v
  line = string.format("%5d: %s = %d", i, expr, v)
  out[#out + 1] = line .. "\n"
end
local text = table.concat(out)
print(#text .. " " .. ntoks .. " " .. total)
print(line)
