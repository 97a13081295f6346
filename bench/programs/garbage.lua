local line = "alpha beta gamma delta epsilon zeta eta theta"
local function split(s, sep)
  local pieces, from = {}, 1
  while true do
    local at = string.find(s, sep, from, true)
    if not at then pieces[#pieces + 1] = string.sub(s, from); return pieces end
    pieces[#pieces + 1] = string.sub(s, from, at - 1)
    from = at + #sep
  end
end
local n = 0
for _ = 1, 200000 do n = n + #split(line, " ") end
print(n)
