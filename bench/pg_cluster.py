"""A private PostgreSQL cluster for the benches that compare with it: a
temporary folder, initdb and pg_ctl from the PATH (as root the server runs as
the user "postgres"), one psql script, then the server stopped and the folder
removed. Without initdb and pg_ctl there is no peer: run_script returns None.
"""
import os
import pwd
import shutil
import subprocess
import tempfile


def run_script(lines, port="54329"):
    """Runs `lines` through psql (ON_ERROR_STOP) in a fresh cluster; its stdout."""
    if shutil.which("initdb") is None or shutil.which("pg_ctl") is None:
        return None
    folder = tempfile.mkdtemp(prefix="orvanta-pg-")
    as_pg = []
    if os.geteuid() == 0:
        user = pwd.getpwnam("postgres")
        os.chown(folder, user.pw_uid, user.pw_gid)
        as_pg = ["runuser", "-u", "postgres", "--"]
    data = os.path.join(folder, "data")
    try:
        subprocess.run(as_pg + ["initdb", "-D", data, "-A", "trust", "-U", "postgres"], check=True,
                       capture_output=True)
        subprocess.run(as_pg + ["pg_ctl", "-D", data, "-w", "-l", os.path.join(folder, "log"), "-o",
                                f"-k {folder} -p {port} -c listen_addresses=''", "start"],
                       check=True, capture_output=True)
        return subprocess.run(as_pg + ["psql", "-h", folder, "-p", port, "-U", "postgres", "-X", "-q",
                                       "-v", "ON_ERROR_STOP=1", "-d", "postgres"],
                              input="\n".join(lines), check=True, capture_output=True, text=True).stdout
    finally:
        subprocess.run(as_pg + ["pg_ctl", "-D", data, "-w", "-m", "fast", "stop"], capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)
