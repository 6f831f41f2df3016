"""A process started with standard input, output or error closed (a cron
line, a supervisor, the `2>&-` idiom) keeps its database files off the
numbers 0, 1 and 2: what the shell or a Python program then writes to a
standard stream never lands in the data file, the key file, the audit log or a
key store."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR, connect_file, opts

LAUNCHER = BUILD_DIR / "orvantadb"
HANG_GUARD = 120  # a guard against a hung child, not a measurement


def run_closed(argv, closed, script=None):
    """Runs `argv` with the descriptors in `closed` shut in the child, and
    `script` (if any) on its standard input."""
    def close_them():
        for fd in closed:
            os.close(fd)
    return subprocess.run(argv, preexec_fn=close_them, timeout=HANG_GUARD, input=script,
                          stdin=None if script is not None else subprocess.DEVNULL,
                          stdout=None if 1 in closed else subprocess.PIPE,
                          stderr=None if 2 in closed else subprocess.PIPE)


def assert_whole(path):
    """The database opens, verifies and holds its rows."""
    with connect_file(path) as db:
        assert [list(r) for r in db.execute("SELECT count(*) FROM t").rows] == [[3]]
    r = subprocess.run([str(LAUNCHER), "--passphrase", "pw", str(path)], input=".verify\n",
                       capture_output=True, text=True, timeout=HANG_GUARD)
    assert (r.returncode, r.stderr) == (0, ""), r.stdout


@pytest.fixture
def audited(tmp_path):
    """A database with region keys (and, as every database, an audit log)."""
    path = tmp_path / "k.odb"
    with connect_file(path, create=True, region_keys=True,
                      options=opts()) as db:
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
        db.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    return path


@pytest.mark.parametrize("closed, statement, script", [
    ((1,), ["SELECT 1 AS one"], None),
    ((2,), ["SELECT * FROM nosuch"], None),
    ((1, 2), ["SELECT * FROM nosuch"], None),
    ((0, 1, 2), ["SELECT v FROM t"], None),
    ((1,), [], b".tables\nSELECT v FROM t;\n.schema\n"),
    ((1, 2), [], b"SELECT * FROM nosuch;\n.dump\n"),
])
def test_shell_with_closed_standard_streams_leaves_the_database_whole(audited, closed, statement,
                                                                       script):
    r = run_closed([str(LAUNCHER), "--passphrase", "pw", str(audited), *statement], closed, script)
    # The launcher ends without a traceback on a closed standard output.
    if 2 not in closed:
        assert b"Traceback" not in r.stderr, r.stderr
    assert_whole(audited)


CHILD = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, {package!r})
    import orvantadb
    os.close(1)
    os.close(2)
    db = orvantadb.connect({path!r}, key="pw")
    print("written to a closed standard output " * 20)
    sys.stdout.flush()
    db.execute("INSERT INTO t VALUES (4, 'd')")
    db.execute("DELETE FROM t WHERE id = 4")
    print("and again " * 50, flush=True)
    os.write(1, b"raw bytes to descriptor 1" * 40)
    os.write(2, b"raw bytes to descriptor 2" * 40)
    db.close()
""")


def test_python_program_closing_its_standard_streams_after_import_keeps_the_database(audited):
    code = CHILD.format(package=str(BUILD_DIR / "python"), path=str(audited))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=HANG_GUARD)
    assert_whole(audited)
    # The writes to the closed numbers failed or went nowhere; none reached a file.
    assert r.returncode in (0, 1), r


@pytest.mark.parametrize("closed", [(2,), (0, 2), (0, 1, 2)])
def test_mcp_server_with_closed_standard_streams_leaves_the_database_whole(audited, closed):
    import json
    init = {"jsonrpc": "2.0", "id": "init", "method": "initialize",
            "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                       "clientInfo": {"name": "pytest", "version": "1"}}}
    frames = (json.dumps(init) + "\n{not json\n" + "x" * 5000 + "\n").encode()
    env = {**os.environ, "ORVANTA_KEY": "pw"}
    subprocess.run([str(BUILD_DIR / "orvantadb-mcp"), "--db", str(audited), "--embedder", "mock"],
                   preexec_fn=lambda: [os.close(fd) for fd in closed], env=env,
                   input=None if 0 in closed else frames,
                   stdout=None if 1 in closed else subprocess.PIPE,
                   stderr=None, timeout=HANG_GUARD)
    assert_whole(audited)


IMPORT_CHILD = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, {package!r})
    import orvantadb
    seen = []
    for fd in (0, 1, 2):
        try:
            seen.append(os.readlink(f"/proc/self/fd/{{fd}}"))
        except OSError:
            seen.append("closed")
    os.write({report}, repr(seen).encode())
""")


@pytest.mark.parametrize("closed", [(), (1, 2), (0, 1, 2)])
def test_importing_the_module_puts_dev_null_on_closed_standard_numbers(closed):
    # Only the closed numbers change: an open stream keeps what it was.
    read_end, write_end = os.pipe()
    code = IMPORT_CHILD.format(package=str(BUILD_DIR / "python"), report=write_end)
    try:
        subprocess.run([sys.executable, "-c", code], pass_fds=(write_end,), timeout=HANG_GUARD,
                       preexec_fn=lambda: [os.close(fd) for fd in closed],
                       stdin=None if 0 in closed else subprocess.DEVNULL,
                       stdout=None if 1 in closed else subprocess.PIPE,
                       stderr=None if 2 in closed else subprocess.PIPE)
    finally:
        os.close(write_end)
    with os.fdopen(read_end) as report:
        seen = eval(report.read())
    # Open numbers: 0 on the parent's /dev/null, 1 and 2 on pipes.
    for fd in (0, 1, 2):
        if fd in closed or fd == 0:
            assert seen[fd] == "/dev/null", seen
        else:
            assert seen[fd].startswith("pipe:"), seen
