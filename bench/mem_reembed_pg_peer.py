"""PostgreSQL's equivalents for mem_reembed_bench: 100k atoms whose 384-float
float4[] vectors are replaced by precomputed ones (a pool of 1024, picked by
id) with an UPDATE per 256 rows, each batch committed; then moved into a
table of 768-float vectors with INSERT ... SELECT + DELETE per 256 rows,
each batch committed. Prints the seconds of both on one line: update move.
mem_reembed_bench runs it after its own runs; it can also be run alone.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_cluster  # noqa: E402

ATOMS = 100000
BATCH = 256

COLUMNS = ("id bigint PRIMARY KEY, region_id bigint, kind text, embedding float4[], payload jsonb, "
           "text_content text, score real, confidence real, access_count bigint, immutable int, "
           "created_at timestamptz, accessed_at timestamptz, expires_at timestamptz")


def pool(name, dim):
    return [
        f"CREATE TABLE {name}(k int PRIMARY KEY, v float4[]);",
        f"INSERT INTO {name} SELECT k, ARRAY(SELECT (((k * 31 + i * 17) % 101) / 101.0 + 0.01)::float4 "
        f"FROM generate_series(0, {dim - 1}) i) FROM generate_series(0, 1023) k;",
    ]


SETUP = [
    "SET client_min_messages = warning;",
    f"CREATE TABLE atoms({COLUMNS});",
    f"CREATE TABLE atoms768({COLUMNS});",
    f"INSERT INTO atoms SELECT g, 1, 'fact', array_fill(0.25::float4, ARRAY[384]), '{{\"n\":1}}', "
    f"'a remembered fact number ' || lpad(g::text, 15, '0'), 0.5, 1, 0, 0, now(), now(), NULL "
    f"FROM generate_series(1, {ATOMS}) g;",
    *pool("pool384", 384),
    *pool("pool768", 768),
    "VACUUM ANALYZE;",
    "CREATE PROCEDURE reembed_update() LANGUAGE plpgsql AS $$ DECLARE lo bigint := 1; BEGIN "
    f"WHILE lo <= {ATOMS} LOOP UPDATE atoms a SET embedding = p.v FROM pool384 p "
    f"WHERE p.k = a.id % 1024 AND a.id BETWEEN lo AND lo + {BATCH - 1}; COMMIT; lo := lo + {BATCH}; "
    "END LOOP; END $$;",
    "CREATE PROCEDURE reembed_move() LANGUAGE plpgsql AS $$ DECLARE lo bigint := 1; BEGIN "
    f"WHILE lo <= {ATOMS} LOOP INSERT INTO atoms768 SELECT a.id, a.region_id, a.kind, p.v, a.payload, "
    "a.text_content, a.score, a.confidence, a.access_count, a.immutable, a.created_at, a.accessed_at, "
    f"a.expires_at FROM atoms a JOIN pool768 p ON p.k = a.id % 1024 WHERE a.id BETWEEN lo AND lo + {BATCH - 1}; "
    f"DELETE FROM atoms WHERE id BETWEEN lo AND lo + {BATCH - 1}; COMMIT; lo := lo + {BATCH}; "
    "END LOOP; END $$;",
    "\\timing on",
]


def main():
    lines = SETUP + ["CALL reembed_update();", "CALL reembed_move();"]
    try:
        out = pg_cluster.run_script(lines, port="54397")
    except subprocess.CalledProcessError as e:
        sys.exit(e.stderr)
    if out is None:
        sys.exit("no PostgreSQL here (initdb and pg_ctl not on the PATH)")
    times = [float(line.split()[1]) for line in out.splitlines() if line.startswith("Time:")]
    update_ms, move_ms = times[-2], times[-1]
    print(f"{update_ms / 1000:.3f} {move_ms / 1000:.3f}")


if __name__ == "__main__":
    main()
