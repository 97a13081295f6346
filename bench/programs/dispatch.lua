local function classify(n)
  if n % 15 == 0 then return "fizzbuzz"
  elseif n % 5 == 0 then return "buzz"
  elseif n % 3 == 0 then return "fizz" end
  return "number"
end

local f, b, fb, acc = 0, 0, 0, 0
for i = 1, 1000000 do
  local c = classify(i)
  if c == "fizzbuzz" then fb = fb + 1
  elseif c == "buzz" then b = b + 1
  elseif c == "fizz" then f = f + 1
  elseif c == "number" then
    if i % 2 == 1 then acc = acc + i % 7 else acc = acc - 1 end
  end
end
print(f .. " " .. b .. " " .. fb .. " " .. acc)
