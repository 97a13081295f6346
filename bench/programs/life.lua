-- life: game of life on a 48x48 torus of nested tables, 60 generations
local size = 48
local seed = 7
local function rand() seed = (seed * 75 + 74) % 65537 return seed end
local function make_grid()
  local g = {}
  for y = 1, size do local row = {} for x = 1, size do row[x] = 0 end g[y] = row end
  return g
end
local grid = make_grid()
for y = 1, size do for x = 1, size do if rand() % 3 == 0 then grid[y][x] = 1 end end end
local function count_at(g, y, x)
  local n = 0
  for _, dy in ipairs({-1, 0, 1}) do
    local yy = (y + dy - 1) % size + 1
    for _, dx in ipairs({-1, 0, 1}) do
      if dy ~= 0 or dx ~= 0 then
        local xx = (x + dx - 1) % size + 1
        n = n + g[yy][xx]
      end
    end
  end
  return n
end
local function step(g)
  local new = make_grid()
  for y = 1, size do
    local row = new[y]
    for x = 1, size do
      local n = count_at(g, y, x)
      if g[y][x] == 1 then
        if n == 2 or n == 3 then row[x] = 1 end
      elseif n == 3 then row[x] = 1 end
    end
  end
  return new
end
local function population(g)
  local p = 0
  for _, row in ipairs(g) do for _, c in ipairs(row) do p = p + c end end
  return p
end
local function signature(g)
  local s = 0
  for y = 1, size do for x = 1, size do
    if g[y][x] == 1 then s = (s + y * 31 + x) % 1000003 end
  end end
  return s
end
print("start " .. population(grid))
for gen = 1, 60 do
  grid = step(grid)
  if gen % 10 == 0 then
    print(string.format("gen %d pop %d sig %d", gen, population(grid), signature(grid)))
  end
end
