local users = {"alice", "bob", "carol", "dave", "erin"}
local actions = {"login", "upload", "download", "logout"}
local lines, records = {}, {}
for i = 1, 1000 do
  local level = (i % 10 == 0) and "ERROR" or ((i % 7 == 0) and "WARN" or "INFO")
  local ms = i * 37 % 5000
  local code = (level == "ERROR") and string.format(" code=E%d", i % 100) or ""
  lines[i] = string.format("2024-03-%02d %02d:%02d:%02d %s user=%s action=%s ms=%d%s\n",
    i % 28 + 1, i % 24, i % 60, i * 7 % 60, level, users[i % 5 + 1], actions[i % 4 + 1], ms, code)
  records[i] = string.format("%s %s %d", users[i % 5 + 1], actions[i % 4 + 1], ms)
    .. ((code ~= "") and string.format(" #E%d", i % 100) or "") .. "\n"
end
local text = string.rep(table.concat(lines), 40)
local record_text = string.rep(table.concat(records), 40)

-- The log lines, field by field.
local errors, warns, infos, total, codes = 0, 0, 0, 0, 0
for line in text:gmatch("[^\n]+") do
  local level, rest = line:match("^%S+ %S+ (%S+) (.*)$")
  if level == "ERROR" then errors = errors + 1
  elseif level == "WARN" then warns = warns + 1
  else infos = infos + 1 end
  local fields = {}
  for k, v in rest:gmatch("(%w+)=(%S+)") do fields[k] = v end
  total = total + tonumber(fields.ms)
  if fields.code then codes = codes + tonumber(fields.code:sub(2)) end
end

-- The records, by the type of each value.
local count, flagged, total2 = 0, 0, 0
local words, n = {}, 0
for w in record_text:gmatch("%S+") do n = n + 1; words[n] = w end
local i = 1
while i <= n do
  local ms = tonumber(words[i + 2])
  i = i + 3
  if i <= n and words[i]:sub(1, 1) == "#" then
    flagged = flagged + 1
    i = i + 1
  end
  count = count + 1
  total2 = total2 + ms
end
print(#text .. " " .. errors .. " " .. warns .. " " .. infos .. " " .. total .. " " .. codes .. " "
  .. count .. " " .. flagged .. " " .. total2)
