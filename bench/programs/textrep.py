words=["alpha","beta","gamma","delta","epsilon","zeta","eta","theta","iota","kappa","lambda","mu"]
seed=3
def rand(n):
    global seed
    seed=(seed*75+74)%65537
    return seed%n+1
lines=[]
for i in range(20000):
    line=""
    for j in range(1,9):
        line+=words[rand(12)-1]
        line+= "" if j==8 else " "
    lines.append(line)
counts={}
vowels=0
for line in lines:
    for w in line.split(" "): counts[w]=1+counts.get(w,0)
    for c in line:
        if c in "aeiou": vowels+=1
out=[]
for w in sorted(words): out.append(w+": "+str(counts[w])+"\n")
report="".join(out)
print(len(report)); print(vowels); print(counts["alpha"])
