local hosts = {"web1", "web2", "db1", "cache"}
local paths = {"/", "/api/items", "/api/users", "/login", "/static/app.js"}
local codes = {200, 200, 304, 404, 500}
local parts = {}
for i = 1, 1000 do
  parts[#parts + 1] = string.format("ts=%d host=%s status=%d path=%s bytes=%d\n", i * 7 % 86400,
    hosts[i % 4 + 1], codes[i % 5 + 1], paths[i % 5 + 1], i * 37 % 9000)
end
local chunk = table.concat(parts)
local text = string.rep(chunk, 50)

local seen, distinct = {}, 0
local lines, bytes = 0, 0
for line in text:gmatch("[^\n]+") do
  for k, v in line:gmatch("([a-z]+)=([^ ]+)") do
    if k == "bytes" then
      bytes = bytes + tonumber(v)
    else
      local n = seen[v]
      if not n then distinct = distinct + 1 end
      seen[v] = (n or 0) + 1
    end
  end
  lines = lines + 1
end
print(lines .. " " .. bytes .. " " .. distinct .. " " .. seen["web1"] .. " " .. seen["404"] .. " " .. seen["/login"])
