class Base:
    kind='base'
    def __init__(s,x,y,vx,vy): s.x=x; s.y=y; s.vx=vx; s.vy=vy
    def step(s):
        s.x+=s.vx; s.y+=s.vy
        if s.x>1000: s.vx=-s.vx
        if s.x<0: s.vx=-s.vx
        if s.y>1000: s.vy=-s.vy
        if s.y<0: s.vy=-s.vy
    def energy(s): return s.vx*s.vx+s.vy*s.vy
class Heavy(Base):
    kind='heavy'
    def energy(s): return 2*(s.vx*s.vx+s.vy*s.vy)
class Spinner(Base):
    kind='spinner'
    def __init__(s,*a): super().__init__(*a); s.spin=0
    def step(s):
        s.spin=(s.spin+1)%360; s.x+=s.vx
        if s.x>1000: s.vx=-s.vx
        if s.x<0: s.vx=-s.vx
protos=[Base,Heavy,Spinner]
seed=1
def rand(n):
    global seed
    seed=(seed*75+74)%65537
    return seed%n
ps=[]
for i in range(1,5001):
    c=protos[i%3]
    x=rand(1000); y=rand(1000); vx=rand(7)-3; vy=rand(7)-3
    ps.append(c(x,y,vx,vy))
def each_do(blk,f):
    for p in blk: f(p)
total=0
counts={}
def st(p): p.step()
def en(p):
    global total
    total+=p.energy()
for t in range(40):
    each_do(ps,st)
    each_do(ps,en)
    for p in ps:
        k='h' if p.kind=='heavy' else ('s' if p.kind=='spinner' else 'b')
        counts[k]=1+counts.get(k,0)
s=0
for p in ps: s+=p.x+p.y
print(total,s,counts['h'],counts['s'],counts['b'])
