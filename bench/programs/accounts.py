class Account:
    def __init__(self, balance):
        self.balance = balance

    def deposit(self, n):
        self.balance += n
        return self.balance

    def withdraw(self, n):
        if n > self.balance:
            return 0
        self.balance -= n
        return n


accounts = [Account(i) for i in range(1, 1001)]
taken = 0
for i in range(1, 300001):
    a = accounts[i % 1000]
    if i % 2 == 1:
        a.deposit(i % 50)
    else:
        taken += a.withdraw(i % 70)
total = 0
for a in accounts:
    total += a.balance
print(total, taken)
