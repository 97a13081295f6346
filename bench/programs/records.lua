local function point(x, y, group)
  return { x = x or 0, y = y or 0, z = 0, w = 0, label = "", visible = true, weight = 1,
           tag = nil, kind = "plain", group = group or 0 }
end

local Box = {}
Box.__index = Box
function Box.new(lo, hi) return setmetatable({ lo = lo, hi = hi }, Box) end
function Box:area() return (self.hi.x - self.lo.x) * (self.hi.y - self.lo.y) end

local Vec = {}
Vec.__index = Vec
local function vec(a, b) return setmetatable({ x = a, y = b }, Vec) end
function Vec:len2() return self.x * self.x + self.y * self.y end

local items = {}
for i = 1, 20000 do items[#items + 1] = point(i, i * 2, i % 10) end
local boxes = {}
for i = 1, 5000 do boxes[#boxes + 1] = Box.new(point(i), point(i + 3, 4)) end
local vs = {}
for i = 1, 5000 do vs[#vs + 1] = vec(i % 100, i % 7) end
local total = 0
for _ = 1, 5 do
  for _, p in ipairs(items) do total = total + p.x + p.group end
  for _, b in ipairs(boxes) do total = total + b:area() end
  for _, v in ipairs(vs) do total = total + v:len2() end
end
print(total)
