class Text(str):
    """A text value of the dialect (a plain str is a word)."""


towns = ["Paris", "Oslo", "Lima"]
colours = [["red"], ["red", "blue"], ["green", "blue", "red"], []]
chunk = []
for i in range(1, 1001):
    body = ["tags", list(colours[i % 4]), "score", i % 17]
    if i % 2:
        body += ["address", [Text(towns[i % 3]), 1000 + i]]
    body += ["born", 1950 + i % 50]
    chunk += ["person", Text(f"name{i % 101}"), 20 + i % 60, body]
    if i % 10 == 0:
        chunk += ["note", Text(f"checked {i}")]
data = chunk * 60

people = ages = tags = scores = town_chars = born = notes = 0


def entry(body, k):
    """Reads one entry of a person's block at k; answers the index after it, or -1."""
    global tags, scores, town_chars, born
    key = body[k] if k < len(body) else None
    if type(key) is not str or k + 1 >= len(body):
        return -1
    value = body[k + 1]
    if key == "tags" and type(value) is list:
        if not all(type(w) is str for w in value):
            return -1
        tags += len(value)
    elif key == "score" and type(value) is int:
        scores += value
    elif key == "address" and type(value) is list and value and type(value[0]) is Text \
            and (len(value) == 1 or (len(value) == 2 and type(value[1]) is int)):
        town_chars += len(value[0])
    elif key == "born" and type(value) is int:
        born += value
    else:
        return -1
    return k + 2


i, n = 0, len(data)
while i < n:
    kind = data[i]
    if kind == "person" and type(data[i + 1]) is Text and type(data[i + 2]) is int \
            and type(data[i + 3]) is list:
        body = data[i + 3]
        k = 0
        while k < len(body):
            k = entry(body, k)
            if k < 0:
                raise ValueError("bad data")
        people += 1
        ages += data[i + 2]
        i += 4
    elif kind == "note" and type(data[i + 1]) is Text:
        notes += 1
        i += 2
    else:
        raise ValueError("bad data")
print(len(data), people, ages, tags, scores, town_chars, born, notes)
