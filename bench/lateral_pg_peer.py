"""PostgreSQL's time for join_bench's L1 (each customer's three largest orders
through JOIN LATERAL), over the same rows join_bench builds: customers 100k,
orders 1M with cust 1 + (id * 7919) % 100000 (every 10th customer without an
order) and amount id % 1000, an index on orders(cust), one worker. Run it
beside `join_bench --benchmark_filter=L1` and compare the two times.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_cluster  # noqa: E402

SETUP = [
    "SET max_parallel_workers_per_gather = 0;",
    "CREATE TABLE customers(id bigint PRIMARY KEY, region bigint);",
    "CREATE TABLE orders(id bigint PRIMARY KEY, cust bigint, amount bigint);",
    "INSERT INTO customers SELECT g, 1 + g % 100 FROM generate_series(1, 100000) g;",
    "INSERT INTO orders SELECT g, 1 + (g::bigint * 7919) % 100000, g % 1000 FROM generate_series(1, 1000000) g;",
    "UPDATE orders SET cust = cust - 1 WHERE cust % 10 = 0;",
    "CREATE INDEX orders_cust ON orders(cust);",
    "VACUUM ANALYZE;",
    "\\timing on",
]
L1 = ("SELECT count(*) FROM (SELECT c.id, x.amount FROM customers c JOIN LATERAL (SELECT amount FROM orders o "
      "WHERE o.cust = c.id ORDER BY amount DESC LIMIT 3) x ON true) s;")


def main():
    try:
        out = pg_cluster.run_script(SETUP + [L1] * 3, port="54391")
    except subprocess.CalledProcessError as e:
        sys.exit(e.stderr)
    if out is None:
        sys.exit("no PostgreSQL here (initdb and pg_ctl not on the PATH)")
    times = [float(line.split()[1]) for line in out.splitlines() if line.startswith("Time:")]
    rows = [line.strip() for line in out.splitlines() if line.strip().isdigit()]
    print(f"postgresql L1: rows {rows[0]}, best of 3 {min(times):.0f} ms")


if __name__ == "__main__":
    main()
