local samples = {
  "if a < b && c > d ; compare",
  "x = y & 1",
  "print a",
  "while n > 0 ; count down",
  "return <none> ; nothing",
}
local lines = {}
for i = 1, 100000 do lines[i] = samples[i % 5 + 1] end

local escapes = {["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;"}
local total = 0
for n = 1, #lines do
  local line = lines[n]
  local cut = string.find(line, ";", 1, true)
  if cut then line = string.sub(line, 1, cut - 1) end
  line = string.gsub(line, "[&<>]", escapes)
  if string.sub(line, 1, 3) == "if " then line = "> " .. line end
  lines[n] = line
  total = total + #line
end
print(#lines .. " " .. total .. " " .. lines[#lines])
