-- Words are Lua strings; a text value of the dialect is a table {text = ...}.
local towns = {"Paris", "Oslo", "Lima"}
local colours = {{"red"}, {"red", "blue"}, {"green", "blue", "red"}, {}}
local chunk = {}
local function add(v) chunk[#chunk + 1] = v end
for i = 1, 1000 do
  local body = {"tags", colours[i % 4 + 1], "score", i % 17}
  if i % 2 == 1 then
    body[#body + 1] = "address"
    body[#body + 1] = {{text = towns[i % 3 + 1]}, 1000 + i}
  end
  body[#body + 1] = "born"
  body[#body + 1] = 1950 + i % 50
  add("person") add({text = "name" .. i % 101}) add(20 + i % 60) add(body)
  if i % 10 == 0 then add("note") add({text = "checked " .. i}) end
end
local data = {}
for _ = 1, 60 do
  for j = 1, #chunk do data[#data + 1] = chunk[j] end
end

local function is_text(v) return type(v) == "table" and v.text ~= nil end
local function is_block(v) return type(v) == "table" and v.text == nil end
local function is_int(v) return math.type(v) == "integer" end

local people, ages, tags, scores, town_chars, born, notes = 0, 0, 0, 0, 0, 0, 0

local function entry(body, k)
  local key, value = body[k], body[k + 1]
  if type(key) ~= "string" or k + 1 > #body then return nil end
  if key == "tags" and is_block(value) then
    for _, w in ipairs(value) do if type(w) ~= "string" then return nil end end
    tags = tags + #value
  elseif key == "score" and is_int(value) then
    scores = scores + value
  elseif key == "address" and is_block(value) and is_text(value[1])
      and (#value == 1 or (#value == 2 and is_int(value[2]))) then
    town_chars = town_chars + #value[1].text
  elseif key == "born" and is_int(value) then
    born = born + value
  else
    return nil
  end
  return k + 2
end

local i, n = 1, #data
while i <= n do
  local kind = data[i]
  if kind == "person" and is_text(data[i + 1]) and is_int(data[i + 2]) and is_block(data[i + 3]) then
    local body = data[i + 3]
    local k = 1
    while k <= #body do
      k = entry(body, k)
      if not k then error("bad data") end
    end
    people = people + 1
    ages = ages + data[i + 2]
    i = i + 4
  elseif kind == "note" and is_text(data[i + 1]) then
    notes = notes + 1
    i = i + 2
  else
    error("bad data")
  end
end
print(n .. " " .. people .. " " .. ages .. " " .. tags .. " " .. scores .. " " .. town_chars .. " " .. born .. " " .. notes)
