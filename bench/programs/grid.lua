local seed = 9
local function rand()
  seed = (seed * 75 + 74) % 65537
  return seed
end

local W = 160
local N = W * W
local cells = {}
for i = 1, N do cells[i] = (rand() % 10 < 3) and "#" or "." end
local grid = table.concat(cells)
local dist, queue

local function try_cell(q, d)
  if grid:sub(q, q) == "." and dist[q] < 0 then
    dist[q] = d
    queue[#queue + 1] = q
  end
end

local reached_total, far, dsum = 0, 0, 0
for _ = 1, 6 do
  local start = rand() * 7 % N + 1
  while grid:sub(start, start) ~= "." do start = start % N + 1 end
  dist = {}
  for i = 1, N do dist[i] = -1 end
  queue = {start}
  dist[start] = 0
  local head = 1
  while head <= #queue do
    local p = queue[head]
    head = head + 1
    local d = dist[p] + 1
    local x = (p - 1) % W
    if x > 0 then try_cell(p - 1, d) end
    if x < W - 1 then try_cell(p + 1, d) end
    if p > W then try_cell(p - W, d) end
    if p + W <= N then try_cell(p + W, d) end
    dsum = dsum + d - 1
  end
  reached_total = reached_total + #queue
  far = math.max(far, dist[queue[#queue]])
end
local walls = select(2, grid:gsub("#", "#"))
print(walls .. " " .. reached_total .. " " .. far .. " " .. dsum)
