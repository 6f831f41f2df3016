"""PostgreSQL's keyset paging for mem_fetch_bench: the same 100k atoms of one
region (id 1..100000, kind 'fact', a 40-byte text, a payload of about 60
bytes), an index on (region_id, id), and pages of 4096 read with
`WHERE region_id = $1 AND id > $2 ORDER BY id LIMIT 4096` as one prepared
statement, the rows sent to psql and discarded. Prints the best of three
passes as milliseconds per page. mem_fetch_bench runs it after its own
benchmarks; it can also be run alone.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_cluster  # noqa: E402

ATOMS = 100000
PAGE = 4096
PASSES = 3

SETUP = [
    "SET max_parallel_workers_per_gather = 0;",
    "CREATE TABLE atoms(id bigint PRIMARY KEY, region_id bigint NOT NULL, kind text NOT NULL, "
    "payload jsonb NOT NULL, text_content text, score real DEFAULT 0, confidence real DEFAULT 1, "
    "immutable int DEFAULT 0, created_at timestamp NOT NULL, expires_at timestamp);",
    f"INSERT INTO atoms SELECT g, 1, 'fact', jsonb_build_object('source', 'bench', 'tags', "
    f"jsonb_build_array('a', 'b'), 'n', g), 'a remembered fact number ' || lpad(g::text, 15, '0'), "
    f"0.5, 1, 0, now(), NULL FROM generate_series(1, {ATOMS}) g;",
    "CREATE INDEX atoms_ri ON atoms(region_id, id);",
    "VACUUM ANALYZE;",
    "PREPARE page(bigint, bigint) AS SELECT id, kind, payload::text, text_content, score, "
    "confidence, immutable, created_at, expires_at FROM atoms WHERE region_id = $1 AND id > $2 "
    f"ORDER BY id LIMIT {PAGE};",
    "\\pset format unaligned",
    "\\pset tuples_only on",
    "\\o /dev/null",
    "\\timing on",
]


def main():
    cursors = list(range(0, ATOMS, PAGE))
    lines = SETUP + [f"EXECUTE page(1, {c});" for _ in range(PASSES) for c in cursors]
    try:
        out = pg_cluster.run_script(lines, port="54392")
    except subprocess.CalledProcessError as e:
        sys.exit(e.stderr)
    if out is None:
        sys.exit("no PostgreSQL here (initdb and pg_ctl not on the PATH)")
    times = [float(line.split()[1]) for line in out.splitlines() if line.startswith("Time:")]
    pages = times[-PASSES * len(cursors):]
    per_pass = [sum(pages[i * len(cursors):(i + 1) * len(cursors)]) for i in range(PASSES)]
    print(f"{min(per_pass) / len(cursors):.4f}")


if __name__ == "__main__":
    main()
