local words = {"alpha","beta","gamma","delta","epsilon","zeta","eta","theta","iota","kappa","lambda","mu"}
local seed = 3
local function rand(n) seed = (seed*75+74) % 65537; return seed % n + 1 end
local lines = {}
for i = 1, 20000 do
  local parts = {}
  for j = 1, 8 do parts[#parts+1] = words[rand(12)]; parts[#parts+1] = (j == 8) and "" or " " end
  lines[#lines+1] = table.concat(parts)
end
local counts = {}
local vowels = 0
for _, line in ipairs(lines) do
  for w in string.gmatch(line, "[^ ]+") do counts[w] = 1 + (counts[w] or 0) end
  for k = 1, #line do
    local c = string.sub(line, k, k)
    if string.find("aeiou", c, 1, true) then vowels = vowels + 1 end
  end
end
local sorted = {}
for _, w in ipairs(words) do sorted[#sorted+1] = w end
table.sort(sorted)
local out = {}
for _, w in ipairs(sorted) do out[#out+1] = w .. ": " .. counts[w] .. "\n" end
local report = table.concat(out)
print(#report); print(vowels); print(counts["alpha"])
