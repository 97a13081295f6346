hosts = ["web1", "web2", "db1", "cache"]
paths = ["/", "/api/items", "/api/users", "/login", "/static/app.js"]
codes = [200, 200, 304, 404, 500]
chunk = "".join(
    f"ts={i * 7 % 86400} host={hosts[i % 4]} status={codes[i % 5]} path={paths[i % 5]} bytes={i * 37 % 9000}\n"
    for i in range(1, 1001))
text = chunk * 50

seen = {}
lines = nbytes = 0
for line in text.splitlines():
    for pair in line.split(" "):
        k, _, v = pair.partition("=")
        if k == "bytes":
            nbytes += int(v)
        else:
            seen[v] = seen.get(v, 0) + 1
    lines += 1
print(lines, nbytes, len(seen), seen["web1"], seen["404"], seen["/login"])
