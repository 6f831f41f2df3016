"""PostgreSQL's plaintext equivalents for mem_maintenance_bench, over the same
100k atoms of one region: the live count (COUNT(*) with the expiry
condition), a fetch of 10k random ids (`id = ANY($1)`), and a delete of 1k
ids with the four dependent-table deletes in one transaction. Prints the best
of three passes of each, in milliseconds, on one line: count fetch forget.
mem_maintenance_bench runs it after its own benchmarks; it can also be run
alone.
"""
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_cluster  # noqa: E402
from mem_fetch_pg_peer import SETUP as FETCH_SETUP  # noqa: E402

ATOMS = 100000
FETCH = 10000
FORGET = 1000
PASSES = 3

SETUP = [
    # The atoms table of the fetch peer: settings, table, rows, index.
    *FETCH_SETUP[:4],
    "CREATE TABLE edges(src_id bigint, dst_id bigint, kind text, PRIMARY KEY (src_id, dst_id, kind));",
    "CREATE INDEX edges_dst ON edges(dst_id);",
    "CREATE TABLE idempotency(region_id bigint, key_mac text, atom_id bigint, PRIMARY KEY (region_id, key_mac));",
    "CREATE INDEX idempotency_atom ON idempotency(atom_id);",
    "CREATE TABLE policies(region_id bigint, src_id bigint PRIMARY KEY);",
    "CREATE TABLE similarity(src_id bigint, dst_id bigint, PRIMARY KEY (src_id, dst_id));",
    "CREATE INDEX similarity_dst ON similarity(dst_id);",
    "VACUUM ANALYZE;",
    "PREPARE live_count(bigint) AS SELECT COUNT(*) FROM atoms WHERE region_id = $1 AND "
    "(expires_at IS NULL OR expires_at > now());",
    "PREPARE fetch_ids(bigint, bigint[]) AS SELECT id, kind, payload::text, text_content, score, "
    "confidence, immutable, created_at, expires_at FROM atoms WHERE region_id = $1 AND "
    "id = ANY($2) AND (expires_at IS NULL OR expires_at > now());",
    "\\pset format unaligned",
    "\\pset tuples_only on",
    "\\o /dev/null",
    "\\timing on",
]

FORGET_STATEMENTS = [
    "DELETE FROM idempotency WHERE atom_id IN (SELECT id FROM atoms WHERE region_id = 1 AND id = ANY('{ids}'));",
    "DELETE FROM policies WHERE src_id IN (SELECT id FROM atoms WHERE region_id = 1 AND id = ANY('{ids}'));",
    "DELETE FROM similarity WHERE src_id IN (SELECT id FROM atoms WHERE region_id = 1 AND id = ANY('{ids}')) "
    "OR dst_id IN (SELECT id FROM atoms WHERE region_id = 1 AND id = ANY('{ids}'));",
    "DELETE FROM edges WHERE src_id IN (SELECT id FROM atoms WHERE region_id = 1 AND id = ANY('{ids}')) "
    "OR dst_id IN (SELECT id FROM atoms WHERE region_id = 1 AND id = ANY('{ids}'));",
    "DELETE FROM atoms WHERE region_id = 1 AND id = ANY('{ids}');",
]


def id_array(ids):
    return "{" + ",".join(str(i) for i in ids) + "}"


def main():
    rng = random.Random(7)
    lines = list(SETUP)
    lines += ["EXECUTE live_count(1);"] * PASSES
    for _ in range(PASSES):
        lines.append(f"EXECUTE fetch_ids(1, '{id_array(rng.sample(range(1, ATOMS + 1), FETCH))}');")
    pool = list(range(1, ATOMS + 1))
    rng.shuffle(pool)
    for p in range(PASSES):
        ids = id_array(pool[p * FORGET:(p + 1) * FORGET])
        lines.append("BEGIN;")
        lines += [s.replace("{ids}", ids) for s in FORGET_STATEMENTS]
        lines.append("COMMIT;")
    try:
        out = pg_cluster.run_script(lines, port="54393")
    except subprocess.CalledProcessError as e:
        sys.exit(e.stderr)
    if out is None:
        sys.exit("no PostgreSQL here (initdb and pg_ctl not on the PATH)")
    times = [float(line.split()[1]) for line in out.splitlines() if line.startswith("Time:")]
    per_forget = 2 + len(FORGET_STATEMENTS)
    tail = times[-(2 * PASSES + PASSES * per_forget):]
    count = min(tail[:PASSES])
    fetch = min(tail[PASSES:2 * PASSES])
    forgets = tail[2 * PASSES:]
    forget = min(sum(forgets[i * per_forget:(i + 1) * per_forget]) for i in range(PASSES))
    print(f"{count:.4f} {fetch:.4f} {forget:.4f}")


if __name__ == "__main__":
    main()
