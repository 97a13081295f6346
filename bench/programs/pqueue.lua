local heap, n = {}, 0

local function push(v)
  n = n + 1
  heap[n] = v
  local i = n
  local up = 0
  while i > 1 do
    local p = i // 2
    local pv = heap[p]
    if pv <= v then
      heap[i] = v
      return up
    end
    heap[i] = pv
    i = p
    up = up + 1
  end
  heap[1] = v
  return up
end

local function pop()
  local top = heap[1]
  local last = heap[n]
  heap[n] = nil
  n = n - 1
  if n == 0 then return top end
  local i = 1
  while i * 2 <= n do
    local c = i * 2
    local cv = heap[c]
    if c < n then
      local rv = heap[c + 1]
      if rv < cv then c = c + 1; cv = rv end
    end
    if last <= cv then
      heap[i] = last
      return top
    end
    heap[i] = cv
    i = c
  end
  heap[i] = last
  return top
end

local seed = 42
local function rand()
  seed = (seed * 75 + 74) % 65537
  return seed
end

local check, bad, prev, moves = 0, 0, -1, 0
local function popped(v)
  if v < prev then bad = bad + 1 end
  prev = v
  check = (check * 31 + v) % 1000003
end

for _ = 1, 50000 do moves = moves + push(rand()) end
-- a scheduler's churn: take the earliest, put back one a little later
for _ = 1, 25000 do
  local v = pop()
  popped(v)
  moves = moves + push(v + rand() % 1000)
end
while n > 0 do popped(pop()) end
print(check .. " " .. bad .. " " .. prev .. " " .. moves)
