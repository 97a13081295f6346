local function map_each(f, blk) local r = {} for i = 1, #blk do r[i] = f(blk[i]) end return r end
local function filter(f, blk) local r = {} for i = 1, #blk do if f(blk[i]) then r[#r+1] = blk[i] end end return r end
local function fold(f, acc, blk) for i = 1, #blk do acc = f(acc, blk[i]) end return acc end
local function qsort(blk, less)
  if #blk < 2 then return blk end
  local p = blk[1]; local lo, hi = {}, {}
  for i = 2, #blk do local x = blk[i] if less(x, p) then lo[#lo+1] = x else hi[#hi+1] = x end end
  local r = qsort(lo, less); r[#r+1] = p
  for _, x in ipairs(qsort(hi, less)) do r[#r+1] = x end
  return r
end
local function make_adder(n) return function(x) return x + n end end
local seed = 5
local nums = {}
for i = 1, 30000 do seed = (seed*75+74) % 65537; nums[#nums+1] = seed end
local total = 0
for k = 1, 10 do
  local add_k = make_adder(k)
  local sq = map_each(add_k, nums)
  local ev = filter(function(x) return x % 2 == 0 end, sq)
  total = total + fold(function(a, b) return (a + b) % 1000003 end, 0, ev)
end
local s = qsort(nums, function(a, b) return a < b end)
print(table.concat({total, s[1], s[#s], #s}, " "))
