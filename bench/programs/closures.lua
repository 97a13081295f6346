local function make_adder(k) return function(x) return (x + k) % 13 end end
local function make_scaler(k) return function(x) return x * k % 1000 end end

local fns = {}
for i = 1, 50 do
  fns[#fns + 1] = make_adder(i)
  fns[#fns + 1] = make_scaler(i)
end
local total = 0
for n = 1, 10000 do
  local x = n
  for _, f in ipairs(fns) do x = f(x) end
  total = total + x
end
print(total)
