"""Opening an existing database with a passphrase, as a user's process does,
beside SQLCipher opening its own with PRAGMA key (its key derivation runs on
the first read). Each open runs in a fresh child process pinned to 1, 4 and
all cores, so the key derivation's lanes show what parallel cores buy.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/open_bench.py [rounds]

SQLCipher comes from libsqlcipher.so.0 through ctypes; without it that
column is left out.
"""
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time

KEY = "open bench passphrase"


def open_orvanta(path):
    import orvantadb
    start = time.perf_counter()
    db = orvantadb.connect(path, key=KEY)
    db.execute("SELECT count(*) FROM t")
    took = time.perf_counter() - start
    db.close()
    return took


def sqlcipher():
    try:
        lib = ctypes.CDLL("libsqlcipher.so.0")
    except OSError:
        return None
    lib.sqlite3_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.sqlite3_exec.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    lib.sqlite3_close.argtypes = [ctypes.c_void_p]
    return lib


def cipher_exec(lib, db, sql):
    if lib.sqlite3_exec(db, sql.encode(), None, None, None) != 0:
        raise RuntimeError("sqlcipher: " + sql)


def open_sqlcipher(path):
    lib = sqlcipher()
    start = time.perf_counter()
    db = ctypes.c_void_p()
    if lib.sqlite3_open(path.encode(), ctypes.byref(db)) != 0:
        raise RuntimeError("sqlcipher open")
    cipher_exec(lib, db, "PRAGMA key = '%s'" % KEY)
    cipher_exec(lib, db, "SELECT count(*) FROM t")
    took = time.perf_counter() - start
    lib.sqlite3_close(db)
    return took


def child(engine, path, cores):
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:cores]))
    print("%.6f" % (open_orvanta(path) if engine == "orvanta" else open_sqlcipher(path)))


def create(directory):
    import orvantadb
    ours = os.path.join(directory, "orvanta.db")
    db = orvantadb.connect(ours, key=KEY)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    db.execute("INSERT INTO t VALUES (1, 'a')")
    db.close()
    theirs = None
    lib = sqlcipher()
    if lib is not None:
        theirs = os.path.join(directory, "sqlcipher.db")
        db = ctypes.c_void_p()
        lib.sqlite3_open(theirs.encode(), ctypes.byref(db))
        cipher_exec(lib, db, "PRAGMA key = '%s'" % KEY)
        cipher_exec(lib, db, "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT); INSERT INTO t VALUES (1, 'a')")
        lib.sqlite3_close(db)
    return ours, theirs


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    all_cores = len(os.sched_getaffinity(0))
    print("load", open("/proc/loadavg").read().strip())
    with tempfile.TemporaryDirectory() as directory:
        ours, theirs = create(directory)
        for cores in sorted({1, min(4, all_cores), all_cores}):
            times = {"orvanta": [], "sqlcipher": []}
            for _ in range(rounds):
                for engine, path in (("orvanta", ours), ("sqlcipher", theirs)):
                    if path is None:
                        continue
                    out = subprocess.run([sys.executable, "-P", __file__, "--child", engine, path, str(cores)],
                                         check=True, capture_output=True, text=True).stdout
                    times[engine].append(float(out))
            line = "%d core%s: orvanta %.1f ms" % (cores, "" if cores == 1 else "s",
                                                  1000 * statistics.median(times["orvanta"]))
            if times["sqlcipher"]:
                line += ", sqlcipher %.1f ms" % (1000 * statistics.median(times["sqlcipher"]))
            print(line + " (medians of %d)" % rounds)
    print("load", open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
