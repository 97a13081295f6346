local function class()
  local c = {}
  c.__index = c
  return c
end

local Tool = class()
function Tool.new(qty, price) return setmetatable({qty = qty, price = price}, Tool) end
function Tool:value() return self.qty * self.price end
function Tool:weight() return self.qty * 3 end
function Tool:restock(n) self.qty = self.qty + n end

local Food = class()
function Food.new(qty, days) return setmetatable({qty = qty, price = 4, days = days}, Food) end
function Food:value()
  if self.days < 3 then return self.qty * self.price - self.qty end
  return self.qty * self.price
end
function Food:weight() return self.qty end
function Food:restock(n) self.qty = self.qty + n; self.days = 10 end

local Book = class()
function Book.new(pages) return setmetatable({qty = 1, price = 12, pages = pages}, Book) end
function Book:value() return self.qty * self.price end
function Book:weight() return self.qty * self.pages % 97 + self.qty end
function Book:restock(n) self.qty = self.qty + n * 2 end

local Gadget = class()
function Gadget.new(qty, parts) return setmetatable({qty = qty, price = 30, parts = parts}, Gadget) end
function Gadget:value() return self.qty * self.price + self.parts * 5 end
function Gadget:weight() return self.qty * 2 + self.parts end
function Gadget:restock(n)
  if n > 3 then self.qty = self.qty + n - 1 else self.qty = self.qty + n end
end

local items = {}
for i = 1, 1250 do
  items[#items + 1] = Tool.new(i % 7 + 1, i % 13 + 5)
  items[#items + 1] = Food.new(i % 9 + 1, i % 12)
  items[#items + 1] = Book.new(i % 300 + 50)
  items[#items + 1] = Gadget.new(i % 3 + 1, i % 6)
end

local function get_value(it) return it:value() end
local function get_weight(it) return it:weight() end

local function sum_by(f, list)
  local total = 0
  for _, it in ipairs(list) do total = total + f(it) end
  return total
end

local function count_if(pred, list)
  local n = 0
  for _, it in ipairs(list) do
    if pred(it) then n = n + 1 end
  end
  return n
end

local function worth_more(limit) return function(it) return it:value() > limit end end
local function lighter(limit) return function(it) return it:weight() < limit end end

local values, weights, dear, light = 0, 0, 0, 0
for turn = 1, 12 do
  values = values + sum_by(get_value, items)
  weights = weights + sum_by(get_weight, items)
  dear = dear + count_if(worth_more(turn * 10), items)
  light = light + count_if(lighter(turn + 5), items)
  -- restock every item whose number falls on this turn
  local n = 0
  for _, it in ipairs(items) do
    n = n + 1
    if n % 12 == turn - 1 then it:restock(turn % 4 + 1) end
  end
end
print(values .. " " .. weights .. " " .. dear .. " " .. light)
