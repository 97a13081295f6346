local Account = {}
Account.__index = Account
function Account.new(balance) return setmetatable({ balance = balance }, Account) end
function Account:deposit(n)
  self.balance = self.balance + n
  return self.balance
end
function Account:withdraw(n)
  if n > self.balance then return 0 end
  self.balance = self.balance - n
  return n
end

local accounts = {}
for i = 1, 1000 do accounts[i] = Account.new(i) end
local taken = 0
for i = 1, 300000 do
  local a = accounts[i % 1000 + 1]
  if i % 2 == 1 then a:deposit(i % 50) else taken = taken + a:withdraw(i % 70) end
end
local total = 0
for _, a in ipairs(accounts) do total = total + a.balance end
print(total .. " " .. taken)
