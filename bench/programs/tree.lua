local function insert_key(node, k)
  if node == nil then return {k, nil, nil, 1} end
  if k < node[1] then node[2] = insert_key(node[2], k)
  elseif k > node[1] then node[3] = insert_key(node[3], k)
  else node[4] = node[4] + 1 end
  return node
end

local function walk(node, visit)
  if node then
    walk(node[2], visit)
    visit(node)
    walk(node[3], visit)
  end
end

local function height(node)
  if node then return 1 + math.max(height(node[2]), height(node[3])) end
  return 0
end

local function lookup(node, k)
  while node do
    if k == node[1] then return node[4] end
    if k < node[1] then node = node[2] else node = node[3] end
  end
  return 0
end

local stats = {n = 0, total = 0, most = 0, last_key = -1, unordered = 0}
function stats:visit(node)
  self.n = self.n + 1
  self.total = self.total + node[4]
  if node[4] > self.most then self.most = node[4] end
  if node[1] <= self.last_key then self.unordered = self.unordered + 1 end
  self.last_key = node[1]
end

local range_sum = 0
local function in_range(lo, hi)
  return function(node)
    if node[1] >= lo and node[1] < hi then range_sum = range_sum + node[4] end
  end
end

local seed = 7
local function rand()
  seed = (seed * 75 + 74) % 65537
  return seed
end

local tree = nil
for _ = 1, 20000 do tree = insert_key(tree, rand() % 40000) end
walk(tree, function(node) stats:visit(node) end)
for i = 1, 8 do walk(tree, in_range(i * 4000, i * 4000 + 2000)) end
local keys = {}
walk(tree, function(node) keys[#keys + 1] = node[1] end)
local found = 0
for _ = 1, 20000 do found = found + lookup(tree, rand() % 40000) end
print(table.concat({stats.n, stats.total, stats.most, stats.unordered, height(tree), range_sum, #keys, keys[1000], found}, " "))
