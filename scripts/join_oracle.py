"""Writes tests/data/select/pg15_join_results.tsv: fixture tables and a few
hundred generated joins (2-4 FROM items, the five join kinds and comma joins,
equality and other ON conjuncts, WHERE, GROUP BY) with the rows PostgreSQL 15
gives for them, as multisets (rows sorted). The C++ test
sql_join_pg_agreement_test runs the same statements here and compares.

With the argument "subqueries" it writes pg15_subquery_results.tsv instead:
joins and single tables whose select list, WHERE, ON, HAVING and ORDER BY
hold scalar, EXISTS, IN and ANY/ALL subqueries, correlated or not.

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
DATA = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "select")
OUT = os.path.join(DATA, "pg15_join_results.tsv")
SUBQUERY_OUT = os.path.join(DATA, "pg15_subquery_results.tsv")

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


def subquery(rng, n, kind):
    """A subquery over a fresh alias y, tied to an outer alias or not."""
    table = rng.choice(list(TABLES))
    conds = []
    if rng.random() < 0.75:
        k = rng.randrange(n)
        conds.append(f"y.{rng.choice(['a', 'b'])} = x{k}.{rng.choice(['a', 'b'])}")
    if rng.random() < 0.4:
        conds.append(rng.choice(["y.b > 2", "y.t IS NOT NULL", "y.a <> 1"]))
    where = f" WHERE {' AND '.join(conds)}" if conds else ""
    if kind == "scalar":
        head = rng.choice(["count(*)", "max(y.b)", "min(y.a)", "count(y.t)"])
    elif kind == "exists":
        head = "1"
    else:
        head = f"y.{rng.choice(['a', 'b'])}"
    return f"(SELECT {head} FROM {table} y{where})"


def subquery_predicate(rng, n):
    k = rng.randrange(n)
    form = rng.randrange(6)
    if form == 0:
        return f"{rng.choice(['', 'NOT '])}EXISTS {subquery(rng, n, 'exists')}"
    if form == 1:
        return f"x{k}.{rng.choice(['a', 'b'])} {rng.choice(['IN', 'NOT IN'])} {subquery(rng, n, 'column')}"
    if form == 2:
        op = rng.choice(["=", "<", ">=", "<>"])
        return f"x{k}.b {op} {rng.choice(['ANY', 'ALL'])} {subquery(rng, n, 'column')}"
    if form == 3:
        return f"x{k}.id > {subquery(rng, n, 'scalar')}"
    if form == 4:
        return f"COALESCE(x{k}.a, {subquery(rng, n, 'scalar')}) >= 1"
    return f"x{k}.b = {subquery(rng, n, 'scalar')} OR x{k}.a IS NULL"


def subquery_from(rng):
    n = rng.randint(1, 2)
    tables = [rng.choice(list(TABLES)) for _ in range(n)]
    sql_from = f"{tables[0]} x0"
    if n == 2:
        kind = rng.choice(["JOIN", "LEFT JOIN"])
        on = f"x1.a = x0.a"
        roll = rng.random()
        if roll < 0.25:
            # Subqueries in ON read no joined row: run once, or lazily in a CASE.
            on += f" AND x1.b <= (SELECT max(y.b) FROM {rng.choice(list(TABLES))} y)"
        elif roll < 0.4:
            on += f" AND CASE WHEN x1.b > 1 THEN (SELECT count(*) FROM {rng.choice(list(TABLES))} y) ELSE 0 END >= 0"
        elif roll < 0.5:
            on += f" AND x1.b IN (SELECT y.b FROM {rng.choice(list(TABLES))} y WHERE y.a > 1)"
        sql_from += f" {kind} {tables[1]} x1 ON {on}"
    return n, sql_from


def subquery_statement(rng):
    n, sql_from = subquery_from(rng)
    where = f" WHERE {subquery_predicate(rng, n)}" if rng.random() < 0.7 else ""
    if rng.random() < 0.25:
        g = f"x0.a"
        having = ""
        roll = rng.random()
        if roll < 0.3:
            having = f" HAVING count(*) {rng.choice(['IN', 'NOT IN'])} (SELECT y.a FROM {rng.choice(list(TABLES))} y)"
        elif roll < 0.6:
            having = f" HAVING count(*) >= {subquery(rng, 1, 'scalar')}"
        item = f"(SELECT count(*) FROM {rng.choice(list(TABLES))} y WHERE y.a = {g})"
        return f"SELECT {g}, count(*), {item} FROM {sql_from}{where} GROUP BY {g}{having}"
    items = [f"x{k}.id" for k in range(n)]
    roll = rng.random()
    if roll < 0.4:
        items.append(subquery(rng, n, "scalar"))
    elif roll < 0.6:
        items.append(f"CASE WHEN x0.a > 1 THEN {subquery(rng, n, 'scalar')} ELSE -1 END")
    elif roll < 0.8:
        items.append(f"CASE WHEN {subquery_predicate(rng, n)} THEN 1 ELSE 0 END")
    order = f" ORDER BY {subquery(rng, n, 'scalar')}, x0.id" if rng.random() < 0.3 else ""
    return f"SELECT {', '.join(items)} FROM {sql_from}{where}{order}"


def psql(sql):
    return subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", "|", "-P", "null=NULL", "-v", "ON_ERROR_STOP=1",
                           "-c", sql], capture_output=True, text=True)


def main():
    subqueries = sys.argv[1:] == ["subqueries"]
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
    statement_rng = random.Random(SEED + 1) if subqueries else rng
    for k in range(QUERIES):
        sql = subquery_statement(statement_rng) if subqueries else query(rng)
        done = psql(sql)
        if done.returncode != 0:
            continue
        rows = sorted(line for line in done.stdout.split("\n") if line != "")
        if len(rows) > MAX_ROWS:
            continue
        lines.append(f"{'subquery' if subqueries else 'join'}_{k:03d}\t{sql}\t{'; '.join(rows)}")
        kept += 1
    out = SUBQUERY_OUT if subqueries else OUT
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{kept} of {QUERIES} queries kept in {os.path.normpath(out)}")


if __name__ == "__main__":
    main()
