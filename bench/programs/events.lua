local seed = 3
local function rand()
  seed = (seed * 75 + 74) % 65537
  return seed
end

local names, accounts, registry = {}, {}, {}
for i = 1, 40 do
  local nm = "acct" .. i
  names[i] = nm
  local a = {nm, 1000, 0}
  accounts[i] = a
  registry[nm] = a
end
local tally = {deposit = 0, withdraw = 0, transfer = 0, interest = 0}
local queue = {}
local seq, now, failed = 0, 0, 0

local function schedule(t, kind, who, amount)
  seq = seq + 1
  queue[#queue + 1] = {t, seq, kind, who, amount}
end

local function each_account(f)
  for _, a in ipairs(accounts) do f(a) end
end

local function add_interest(a)
  if a[2] < 100000 then a[2] = a[2] + a[2] // 100 end
end

local function handle(e)
  local kind = e[3]
  tally[kind] = tally[kind] + 1
  if kind == "deposit" then
    local a = registry[e[4]]
    a[2] = a[2] + e[5]
    a[3] = a[3] + 1
  elseif kind == "withdraw" then
    local a = registry[e[4]]
    if a[2] >= e[5] then
      a[2] = a[2] - e[5]
      a[3] = a[3] + 1
    else
      failed = failed + 1
      schedule(now + 5, "deposit", e[4], e[5] // 2)
    end
  elseif kind == "transfer" then
    local a = registry[e[4]]
    local b = registry[names[e[5] % 40 + 1]]
    local amt = a[2] // 10
    a[2] = a[2] - amt
    b[2] = b[2] + amt
    a[3] = a[3] + 1
    b[3] = b[3] + 1
  else
    each_account(add_interest)
  end
end

local kinds = {"deposit", "deposit", "deposit", "deposit", "withdraw", "withdraw", "withdraw",
               "transfer", "transfer", "interest"}
local function earlier(x, y)
  if x[1] == y[1] then return x[2] < y[2] end
  return x[1] < y[1]
end
local handled, longest = 0, 0
for _ = 1, 10000 do
  for _ = 1, 3 do
    local t = now + rand() % 20
    local kind = kinds[rand() % 10 + 1]
    local who = names[rand() % 40 + 1]
    local amount = rand() % 500 + 1
    schedule(t, kind, who, amount)
  end
  table.sort(queue, earlier)
  if #queue > longest then longest = #queue end
  while #queue > 0 and queue[1][1] <= now do
    handle(table.remove(queue, 1))
    handled = handled + 1
  end
  now = now + 1
end

local total, ops, check, rich = 0, 0, 0, accounts[1]
for _, a in ipairs(accounts) do
  total = total + a[2]
  ops = ops + a[3]
  check = (check * 31 + a[2]) % 1000003
  if a[2] > rich[2] then rich = a end
end
print(handled .. " " .. failed .. " " .. #queue .. " " .. longest .. " " .. total .. " " .. ops .. " " .. check .. " " .. rich[1])
print(tally.deposit .. " " .. tally.withdraw .. " " .. tally.transfer .. " " .. tally.interest)
