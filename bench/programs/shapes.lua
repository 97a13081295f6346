local Circle = {}
Circle.__index = Circle
function Circle.new(r) return setmetatable({ r = r }, Circle) end
function Circle:area() return self.r * self.r * 3 end

local Rect = {}
Rect.__index = Rect
function Rect.new(w, h) return setmetatable({ w = w, h = h }, Rect) end
function Rect:area() return self.w * self.h end

local Tri = {}
Tri.__index = Tri
function Tri.new(b, h) return setmetatable({ b = b, h = h }, Tri) end
function Tri:area() return self.b * self.h // 2 end

local shapes = {}
for i = 1, 1000 do
  shapes[#shapes + 1] = Circle.new(i % 7 + 1)
  shapes[#shapes + 1] = Rect.new(i % 5 + 1, i % 3 + 2)
  shapes[#shapes + 1] = Tri.new(i % 4 * 2 + 2, i % 6 + 1)
end

local function get_area(s) return s:area() end

local function apply_all(f, items)
  local total = 0
  for _, item in ipairs(items) do total = total + f(item) end
  return total
end

local sum = 0
for _ = 1, 200 do sum = sum + apply_all(get_area, shapes) end
print(sum)
