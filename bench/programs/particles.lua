local Base = {kind='base'}; Base.__index = Base
function Base.new(cls, x, y, vx, vy) return setmetatable({x=x, y=y, vx=vx, vy=vy}, cls) end
function Base:step()
  self.x = self.x + self.vx; self.y = self.y + self.vy
  if self.x > 1000 then self.vx = -self.vx end
  if self.x < 0 then self.vx = -self.vx end
  if self.y > 1000 then self.vy = -self.vy end
  if self.y < 0 then self.vy = -self.vy end
end
function Base:energy() return self.vx*self.vx + self.vy*self.vy end
local Heavy = setmetatable({kind='heavy'}, {__index = Base}); Heavy.__index = Heavy
function Heavy:energy() return 2*(self.vx*self.vx + self.vy*self.vy) end
local Spinner = setmetatable({kind='spinner'}, {__index = Base}); Spinner.__index = Spinner
function Spinner:step()
  self.spin = ((self.spin or 0) + 1) % 360; self.x = self.x + self.vx
  if self.x > 1000 then self.vx = -self.vx end
  if self.x < 0 then self.vx = -self.vx end
end
local protos = {Base, Heavy, Spinner}
local seed = 1
local function rand(n) seed = (seed*75+74) % 65537; return seed % n end
local ps = {}
for i = 1, 5000 do
  local c = protos[i % 3 + 1]
  local x = rand(1000); local y = rand(1000); local vx = rand(7) - 3; local vy = rand(7) - 3
  local p = Base.new(c, x, y, vx, vy)
  if c == Spinner then p.spin = 0 end
  ps[#ps+1] = p
end
local function each_do(blk, f) for _, p in ipairs(blk) do f(p) end end
local total = 0
local counts = {}
for t = 1, 40 do
  each_do(ps, function(p) p:step() end)
  each_do(ps, function(p) total = total + p:energy() end)
  for _, p in ipairs(ps) do
    local k = p.kind == 'heavy' and 'h' or (p.kind == 'spinner' and 's' or 'b')
    counts[k] = 1 + (counts[k] or 0)
  end
end
local s = 0
for _, p in ipairs(ps) do s = s + p.x + p.y end
print(table.concat({total, s, counts.h, counts.s, counts.b}, " "))
