-- matrix: float matrices as tables of rows: products, elimination with partial pivoting
local seed = 3
local function rand() seed = (seed * 75 + 74) % 65537 return seed end
local n = 100
local function random_matrix()
  local m = {}
  for i = 1, n do local row = {} for j = 1, n do row[j] = (rand() % 2001 - 1000) / 100.0 end m[i] = row end
  return m
end
local function mat_mul(a, b)
  local c = {}
  for i = 1, n do
    local arow, row = a[i], {}
    for j = 1, n do
      local s = 0.0
      for k = 1, n do s = s + arow[k] * b[k][j] end
      row[j] = s
    end
    c[i] = row
  end
  return c
end
local function solve(a, rhs)
  local m, x = {}, {}
  for i = 1, n do local r = {} for j = 1, n do r[j] = a[i][j] end m[i] = r x[i] = rhs[i] end
  for col = 1, n do
    local p, best = col, math.abs(m[col][col])
    for r = col + 1, n do
      if math.abs(m[r][col]) > best then best = math.abs(m[r][col]) p = r end
    end
    if p ~= col then
      m[p], m[col] = m[col], m[p]
      x[p], x[col] = x[col], x[p]
    end
    local rowp = m[col]
    for r = col + 1, n do
      local rowi = m[r]
      local f = rowi[col] / rowp[col]
      if f ~= 0.0 then
        for k = col, n do rowi[k] = rowi[k] - f * rowp[k] end
        x[r] = x[r] - f * x[col]
      end
    end
  end
  for r = n, 1, -1 do
    local s, rowi = x[r], m[r]
    for k = r + 1, n do s = s - rowi[k] * x[k] end
    x[r] = s / rowi[r]
  end
  return x
end
-- rounds half to even, as the other two versions do
local function show(v)
  local t = v * 1000
  local f = math.floor(t)
  local d = t - f
  if d > 0.5 or (d == 0.5 and f % 2 == 1) then f = f + 1 end
  return string.format("%d", f)
end
local a = random_matrix()
local b = random_matrix()
local c = mat_mul(a, b)
local trace = 0.0
for i = 1, n do trace = trace + c[i][i] end
print("trace " .. show(trace) .. " corner " .. show(c[1][1]) .. " " .. show(c[n][n]))
local worst = 0.0
for t = 1, 6 do
  local rhs = {}
  for i = 1, n do rhs[i] = ((i * t) % 17) - 8.0 end
  local x = solve(c, rhs)
  for i = 1, n do
    local s = 0.0
    for k = 1, n do s = s + c[i][k] * x[k] end
    if math.abs(s - rhs[i]) > worst then worst = math.abs(s - rhs[i]) end
  end
  print("system " .. t .. " x1 " .. show(x[1]) .. " xn " .. show(x[n]))
end
print("residual below 1e-6: " .. tostring(worst < 0.000001))
