"""What the sanitizer run (scripts/sanitize.sh) can see in Python-hosted
processes: a small object left behind with one reference too many, and the
leaks of a shell, whose launcher ends the process without the exit handlers
where the leak check would run, or of a program ended beside engine work,
which its exit handler ends the same way."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD_DIR

ROOT = pathlib.Path(__file__).resolve().parents[2]
LAUNCHER = BUILD_DIR / "orvantadb"

# One bytes object of 16 bytes whose only reference is dropped as a bare
# address: the interpreter never frees it.
LEAK_ONE_SMALL_OBJECT = """
import ctypes
make = ctypes.pythonapi.PyBytes_FromStringAndSize
make.restype = ctypes.c_void_p
make.argtypes = [ctypes.c_char_p, ctypes.c_ssize_t]
make(b"sixteen bytes...", 16)
"""


@pytest.mark.skipif(os.environ.get("ORVANTA_SANITIZER") != "address",
                    reason="needs the address checker's run (scripts/sanitize.sh address)")
def test_a_small_object_left_behind_is_a_leak_the_filter_keeps(tmp_path):
    reports = tmp_path / "reports"
    reports.mkdir()
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + f":log_path={reports}/asan"
    subprocess.run([sys.executable, "-c", LEAK_ONE_SMALL_OBJECT], env=env, check=True, timeout=120)
    subprocess.run([sys.executable, str(ROOT / "scripts" / "interpreter_leaks.py"), str(reports)],
                   check=True, capture_output=True, timeout=60)
    left = "".join(p.read_text() for p in reports.iterdir())
    assert "Direct leak of 49 byte(s)" in left, left  # the object: its header and 16 bytes and a NUL


def leak_check_stand_in(tmp_path):
    """A library standing in for the checker's entry point, which says that
    it ran: (the library, the file it makes when called)."""
    marker = tmp_path / "checked"
    source = tmp_path / "leak_check.c"
    source.write_text('#include <stdio.h>\n'
                      'int __lsan_do_leak_check(void) {\n'
                      f'  FILE* f = fopen("{marker}", "w"); if (f) fclose(f); return 0;\n'
                      '}\n')
    library = tmp_path / "libleak_check.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True, timeout=60)
    return library, marker


stand_in_runs = [
    pytest.mark.skipif(bool(os.environ.get("ORVANTA_SANITIZER")),
                       reason="the checker's own leak check stands in front of the stand-in"),
    pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler for the stand-in"),
]


@stand_in_runs[0]
@stand_in_runs[1]
def test_the_shell_runs_the_leak_check_before_its_quick_exit(tmp_path):
    library, marker = leak_check_stand_in(tmp_path)
    env = dict(os.environ, LD_PRELOAD=str(library), ASAN_OPTIONS="detect_leaks=1")
    r = subprocess.run([str(LAUNCHER), "--version"], env=env, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert marker.exists()


# A program whose main thread ends while a daemon thread is inside a
# statement: the process ends at once from its exit handler.
END_BESIDE_A_CALL = """
import sys, threading, time
import orvantadb

inside = threading.Event()

def body():
    db = orvantadb.connect(None, key="k", options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE t (n INTEGER PRIMARY KEY)")
    db.execute("INSERT INTO t WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
               "WHERE n < 1000) SELECT n FROM c")
    inside.set()
    db.query("SELECT count(*) FROM t a, t b, t c")

threading.Thread(target=body, daemon=True).start()
inside.wait(30)
time.sleep(0.05)
sys.exit(7)
"""


@stand_in_runs[0]
@stand_in_runs[1]
def test_a_process_ended_beside_engine_work_runs_the_leak_check(tmp_path):
    library, marker = leak_check_stand_in(tmp_path)
    env = dict(os.environ, LD_PRELOAD=str(library), PYTHONPATH=str(BUILD_DIR / "python"))
    r = subprocess.run([sys.executable, "-c", END_BESIDE_A_CALL], env=env, cwd=tmp_path,
                       capture_output=True, timeout=120)
    assert r.returncode == 7, r.stderr
    assert marker.exists()
