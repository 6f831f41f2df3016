"""A process that cannot start more threads (a thread limit, a container's
pids limit, the address-space limit) still connects and runs its statements:
the thread pool starts only the threads it can, a statement runs on those it
has, and a key derivation that cannot start its lane threads fills its lanes
on the caller's thread, to the same key. Nothing ends the process."""
import os
import resource
import subprocess
import shutil
import sys
import tempfile
import textwrap

import pytest

from conftest import BUILD_DIR

CHILD = textwrap.dedent("""
    import os, random, sys
    sys.path.insert(0, sys.argv[2])
    import orvantadb
    path = os.path.join(sys.argv[1], "k.db")
    def attempt(name, action):
        try:
            print(name, action(), flush=True)
        except (orvantadb.OrvantaError, MemoryError) as e:
            print(name, "error", type(e).__name__, e, flush=True)
    # The default key derivation fills four lanes, on up to four threads.
    try:
        db = orvantadb.connect(path, key="p", create=True)
    except (orvantadb.OrvantaError, MemoryError) as e:
        sys.exit(f"connect error {type(e).__name__} {e}")
    print("connected", flush=True)
    attempt("insert", lambda: db.execute_script(
        "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT); INSERT INTO t VALUES " +
        ",".join(f"({i}, 'v{i}')" for i in range(20000))) and
        db.query("SELECT count(*) FROM t").rows)
    rng = random.Random(7)
    vectors = ",".join(
        f"({i}, {i % 3}, '[{','.join(str(rng.random()) for _ in range(8))}]'::VECTOR(8))"
        for i in range(20000))
    attempt("ann", lambda: db.execute_script(
        "CREATE TABLE a (id INTEGER PRIMARY KEY, cat INTEGER, v VECTOR(8));"
        f"INSERT INTO a VALUES {vectors};"
        "CREATE INDEX ai ON a USING ann (v) WITH (filters = 'cat')") and len(db.query(
            "SELECT id FROM a WHERE cat = 0 ORDER BY v <-> '[0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5]'::VECTOR(8) "
            "LIMIT 50 OFFSET 3").rows))
    db.close()
    # The key the lanes derived on fewer threads opens the file.
    attempt("reopened", lambda: orvantadb.connect(path, key="p").query("SELECT count(*) FROM t").rows)
""")


def run_child(tmp_path, preexec):
    proc = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), str(BUILD_DIR / "python")],
                          preexec_fn=preexec, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr[-2000:])
    return proc.stdout


@pytest.mark.skipif(os.geteuid() != 0, reason="the thread limit of a uid of its own needs root to switch to it")
@pytest.mark.skipif(bool(os.environ.get("ORVANTA_SANITIZER")),
                    reason="the sanitizers start threads of their own (the leak check's, the race checker's)")
@pytest.mark.parametrize("threads", [1, 2, 3, 4, 6, 12])
def test_a_thread_limit_leaves_connect_and_statements_whole(tmp_path, threads):
    # The limit is not enforced for root: the child runs as a uid no other
    # process has, whose count of threads is the child's own.
    uid = 40000 + os.getpid() % 20000
    # pytest's own directories admit root alone.
    home = tempfile.mkdtemp(prefix="orvanta-threads-")
    os.chown(home, uid, uid)

    def drop_to_limited_uid():
        resource.setrlimit(resource.RLIMIT_NPROC, (threads, threads))
        os.setgid(uid)
        os.setuid(uid)

    try:
        out = run_child(home, drop_to_limited_uid)
    finally:
        shutil.rmtree(home)
    assert "connected" in out
    assert "insert [(20000,)]" in out
    assert "ann 50" in out
    assert "reopened [(20000,)]" in out


def baseline_address_space():
    """The address space of a child that imported the module, in bytes."""
    probe = ("import sys; sys.path.insert(0, sys.argv[1]); import orvantadb;"
             "print([l for l in open('/proc/self/status') if l.startswith('VmSize')][0].split()[1])")
    out = subprocess.run([sys.executable, "-c", probe, str(BUILD_DIR / "python")],
                         capture_output=True, text=True, check=True).stdout
    return int(out) * 1024


@pytest.mark.skipif(bool(os.environ.get("ORVANTA_SANITIZER")),
                    reason="the sanitizers reserve address space of their own")
def test_an_address_space_limit_fails_statements_but_never_the_process(tmp_path):
    base = baseline_address_space()
    for extra_mib in (130, 250, 400, 600):
        limit = base + extra_mib * 1048576
        run = tmp_path / str(extra_mib)
        run.mkdir()

        def limit_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        # Each step either works or fails with an error; a connect that
        # fails ends the child with status 1 and its message.
        proc = subprocess.run([sys.executable, "-c", CHILD, str(run), str(BUILD_DIR / "python")],
                              preexec_fn=limit_address_space, capture_output=True, text=True,
                              timeout=300)
        assert proc.returncode == 0 or (proc.returncode == 1 and "connect error" in proc.stderr), \
            (extra_mib, proc.returncode, proc.stdout, proc.stderr[-2000:])
