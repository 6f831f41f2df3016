"""PostgreSQL's breadth-first walk for mem_graph_bench: the same 100k atoms of
one region and the same graph (each atom src has 5 edges, to
((src * 2654435761 + j * 40503) mod 100000) + 1 for j = 1..5), an index on
the edges' src, and the walk from the seeds 1..10 to depth 2 as one
prepared WITH RECURSIVE query that also tests each reached atom's region
and expiry and reads the reached atoms' rows, ordered by hop count then id.
Prints the best of the passes as milliseconds per walk. mem_graph_bench runs
it after its own benchmarks; it can also be run alone.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_cluster  # noqa: E402

ATOMS = 100000
DEGREE = 5
PASSES = 20

SETUP = [
    "SET max_parallel_workers_per_gather = 0;",
    "CREATE TABLE atoms(id bigint PRIMARY KEY, region_id bigint NOT NULL, kind text NOT NULL, "
    "payload jsonb NOT NULL, text_content text, score real DEFAULT 0, confidence real DEFAULT 1, "
    "immutable int DEFAULT 0, created_at timestamp NOT NULL, expires_at timestamp);",
    f"INSERT INTO atoms SELECT g, 1, 'fact', jsonb_build_object('n', g), "
    f"'a remembered fact number ' || lpad(g::text, 15, '0'), 0.5, 1, 0, now(), NULL "
    f"FROM generate_series(1, {ATOMS}) g;",
    "CREATE TABLE edges(src bigint NOT NULL, dst bigint NOT NULL, kind text NOT NULL, "
    "weight real DEFAULT 1, PRIMARY KEY (src, dst, kind));",
    f"INSERT INTO edges SELECT DISTINCT g, ((g * 2654435761 + j * 40503) % {ATOMS}) + 1, "
    f"'causes', 1 FROM generate_series(1, {ATOMS}) g, generate_series(1, {DEGREE}) j;",
    "CREATE INDEX edges_src ON edges(src);",
    "VACUUM ANALYZE;",
    "PREPARE walk(bigint[]) AS WITH RECURSIVE w(id, hops) AS ("
    "SELECT a.id, 0 FROM atoms a WHERE a.id = ANY($1) AND a.region_id = 1 "
    "AND (a.expires_at IS NULL OR a.expires_at > now()) "
    "UNION SELECT e.dst, w.hops + 1 FROM w JOIN edges e ON e.src = w.id "
    "JOIN atoms d ON d.id = e.dst AND d.region_id = 1 "
    "AND (d.expires_at IS NULL OR d.expires_at > now()) WHERE w.hops < 2) "
    "SELECT a.id, a.kind, a.payload::text, a.text_content, a.immutable, a.created_at, a.score, "
    "a.confidence, a.expires_at, m.hops FROM (SELECT id, min(hops) AS hops FROM w GROUP BY id "
    "HAVING bool_and(NOT (id = ANY($1)))) m JOIN atoms a ON a.id = m.id ORDER BY m.hops, a.id;",
    "\\pset format unaligned",
    "\\pset tuples_only on",
    "\\o /dev/null",
    "\\timing on",
]


def main():
    seeds = "ARRAY[" + ",".join(str(i) for i in range(1, 11)) + "]::bigint[]"
    lines = SETUP + [f"EXECUTE walk({seeds});" for _ in range(PASSES)]
    try:
        out = pg_cluster.run_script(lines, port="54393")
    except subprocess.CalledProcessError as e:
        sys.exit(e.stderr)
    if out is None:
        sys.exit("no PostgreSQL here (initdb and pg_ctl not on the PATH)")
    times = [float(line.split()[1]) for line in out.splitlines() if line.startswith("Time:")]
    print(f"{min(times[-PASSES:]):.4f}")


if __name__ == "__main__":
    main()
