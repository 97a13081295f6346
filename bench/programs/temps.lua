local total = 0
for i = 1, 200000 do
  local r = {i, tostring(i), "id-" .. i}
  total = total + #r[3]
end
print(total)
