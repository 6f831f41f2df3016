"""Writes tests/data/select/pg15_join_results.tsv: fixture tables and a few
hundred generated joins (2-4 FROM items, the five join kinds and comma joins,
equality and other ON conjuncts, WHERE, GROUP BY) with the rows PostgreSQL 15
gives for them, as multisets (rows sorted). The C++ test
sql_join_pg_agreement_test runs the same statements here and compares.

The generator is seeded, so the statements are the same on every run. It
needs psql reaching a PostgreSQL 15 server whose database uses the C locale
(byte order for text), e.g.:

    initdb -D /tmp/pgdata --no-locale -E UTF8
    pg_ctl -D /tmp/pgdata -o "-k /tmp -p 54329 -c listen_addresses=''" start
    PGHOST=/tmp PGPORT=54329 PGUSER=postgres python3 scripts/join_oracle.py

Statements PostgreSQL refuses (e.g. FULL JOIN on a condition it cannot hash
or merge) and answers of more than MAX_ROWS rows are left out.
"""
import os
import random
import subprocess
import sys

SEED = 43
QUERIES = 300
MAX_ROWS = 150  # larger answers are left out, to keep the file small
OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "select", "pg15_join_results.tsv")

TABLES = {"t1": 10, "t2": 8, "t3": 12, "t4": 6}
INT_COLUMNS = ["id", "a", "b"]
KINDS = ["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN", ","]


def setup_statements(rng):
    out = []
    for name, count in TABLES.items():
        out.append(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, t TEXT)")
        rows = []
        for i in range(1, count + 1):
            a = "NULL" if rng.random() < 0.2 else str(rng.randint(0, 4))
            b = "NULL" if rng.random() < 0.2 else str(rng.randint(0, 6))
            t = "NULL" if rng.random() < 0.2 else "'" + rng.choice(["a", "b", "c", "B"]) + "'"
            rows.append(f"({i}, {a}, {b}, {t})")
        out.append(f"INSERT INTO {name} VALUES " + ", ".join(rows))
    return out


def equality(rng, i, j):
    if rng.random() < 0.25:
        left, right = f"x{i}.t", f"x{j}.t"
    else:
        left, right = f"x{i}.{rng.choice(INT_COLUMNS)}", f"x{j}.{rng.choice(INT_COLUMNS)}"
    return f"{left} = {right}" if rng.random() < 0.5 else f"{right} = {left}"


def other_conjunct(rng, i, j):
    return rng.choice([
        f"x{i}.a < x{j}.b",
        f"x{i}.t IS NOT NULL",
        f"x{j}.a + 1 = x{i}.b",
        f"x{i}.b > 2",
        f"x{j}.t <> x{i}.t",
    ])


def on_condition(rng, kind, i):
    j = rng.randrange(i)
    if kind == "FULL JOIN":
        parts = [equality(rng, i, j)]
        if rng.random() < 0.3:
            parts.append(equality(rng, i, rng.randrange(i)))
        return " AND ".join(parts)
    roll = rng.random()
    if roll < 0.15:
        return f"x{i}.a <= x{j}.a"  # no key: the nested loop
    parts = [equality(rng, i, j)]
    if roll > 0.6:
        parts.append(other_conjunct(rng, i, j))
    return " AND ".join(parts)


def where_clause(rng, n):
    parts = []
    for _ in range(rng.randint(1, 2)):
        if rng.random() < 0.5:
            i = rng.randrange(1, n)
            parts.append(equality(rng, i, rng.randrange(i)))
        else:
            k = rng.randrange(n)
            parts.append(rng.choice([f"x{k}.a > 1", f"x{k}.t IS NULL", f"x{k}.b <> 3", f"x{k}.id <= 5"]))
    return " AND ".join(parts)


def query(rng):
    n = rng.randint(2, 4)
    tables = [rng.choice(list(TABLES)) for _ in range(n)]
    sql_from = f"{tables[0]} x0"
    kinds = KINDS
    for i in range(1, n):
        kind = rng.choice(kinds)
        if kind == ",":
            # An explicit join binds tighter than the comma; RIGHT and FULL
            # joins after a comma are refused here rather than run left to right.
            kinds = [k for k in KINDS if k not in ("RIGHT JOIN", "FULL JOIN")]
        if kind == ",":
            sql_from += f", {tables[i]} x{i}"
        elif kind == "CROSS JOIN":
            sql_from += f" CROSS JOIN {tables[i]} x{i}"
        else:
            sql_from += f" {kind} {tables[i]} x{i} ON {on_condition(rng, kind, i)}"
    where = f" WHERE {where_clause(rng, n)}" if rng.random() < 0.5 else ""
    if rng.random() < 0.7:
        items = ", ".join(f"x{k}.id" for k in range(n)) + f", x{rng.randrange(n)}.t"
        return f"SELECT {items} FROM {sql_from}{where}"
    g = rng.randrange(n)
    m = rng.randrange(n)
    return f"SELECT x{g}.a, count(*), max(x{m}.b) FROM {sql_from}{where} GROUP BY x{g}.a"


def psql(sql):
    return subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", "|", "-P", "null=NULL", "-v", "ON_ERROR_STOP=1",
                           "-c", sql], capture_output=True, text=True)


def main():
    rng = random.Random(SEED)
    setup = setup_statements(rng)
    for name in TABLES:
        psql(f"DROP TABLE IF EXISTS {name}")
    for statement in setup:
        done = psql(statement)
        if done.returncode != 0:
            sys.exit(done.stderr)
    lines = [
        "# Joins over the setup tables, with the rows PostgreSQL 15 gives (psql, C locale), computed once by",
        "# scripts/join_oracle.py. Columns: setup and a statement, or a case id, the query and its rows as a",
        "# multiset (cells joined by |, NULL as NULL, rows sorted and joined by \"; \").",
    ]
    lines += [f"setup\t{s}" for s in setup]
    kept = 0
    for k in range(QUERIES):
        sql = query(rng)
        done = psql(sql)
        if done.returncode != 0:
            continue
        rows = sorted(line for line in done.stdout.split("\n") if line != "")
        if len(rows) > MAX_ROWS:
            continue
        lines.append(f"join_{k:03d}\t{sql}\t{'; '.join(rows)}")
        kept += 1
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{kept} of {QUERIES} queries kept in {os.path.normpath(OUT)}")


if __name__ == "__main__":
    main()
