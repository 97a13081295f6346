def map_each(f,blk): return [f(x) for x in blk]
def filt(f,blk):
    r=[]
    for x in blk:
        if f(x): r.append(x)
    return r
def fold(f,acc,blk):
    for x in blk: acc=f(acc,x)
    return acc
def qsort(blk,less):
    if len(blk)<2: return blk
    p=blk[0]; lo=[]; hi=[]
    for x in blk[1:]:
        (lo if less(x,p) else hi).append(x)
    return qsort(lo,less)+[p]+qsort(hi,less)
def make_adder(n): return lambda x: x+n
seed=5
nums=[]
for i in range(30000):
    seed=(seed*75+74)%65537; nums.append(seed)
total=0
for k in range(1,11):
    add_k=make_adder(k)
    sq=map_each(add_k,nums)
    ev=filt(lambda x: x%2==0, sq)
    total+=fold(lambda a,b:(a+b)%1000003,0,ev)
s=qsort(nums,lambda a,b:a<b)
print(total,s[0],s[-1],len(s))
