"""orvantadb-mcp from its command line to a served database: the argument
scan, the construction's refusals, the passphrase, and the two start-up
lines on standard error."""
import subprocess

import pytest

from mcp_child import KEY, McpChild, run
from orvantadb import _core

NO_EMBEDDER = ("--embedder <name> is required; choose a semantic model or pass --embedder mock "
               "explicitly for keyword-only recall")
SEMANTIC = "needs a build with semantic embeddings and reranking"
RATE = "--tool-rate-limit must be a positive integer"


def warning(dim=256, metric="Cosine"):
    return (f"orvantadb-mcp: WARNING mock embedder (dim={dim}, metric={metric}) - keyword-only "
            "recall, not semantic. For semantic recall run `orvantadb-mcp pull e5-large`, then "
            "restart with --embedder e5-large (or pass --model-dir to a local model).\n")


def notice(path, region="default", mode="encrypted"):
    return f"orvantadb-mcp: serving region '{region}' ({mode}, embedder=mock) from {path} (MCP stdio)\n"


@pytest.mark.parametrize("args, message", [
    ([], "--db <path> is required"),
    (["--db", "p"], NO_EMBEDDER),
    (["--db"], "--db needs a path"),
    (["--db", "p", "--embedder"], "--embedder needs a name"),
    (["--db", "p", "--embedder", "  "], "--embedder needs a non-empty name"),
    (["--tool-rate-limit", "0"], RATE),
    (["--tool-rate-limit", "-5"], RATE),
    (["--tool-rate-limit", "12a"], RATE),
    (["--tool-rate-limit", "4294967296"], RATE),
    (["--tool-rate-limit", "+"], RATE),
    (["--tool-rate-limit"], "--tool-rate-limit needs calls per minute"),
    (["--region-mode"], "--region-mode must be encrypted|plaintext, got (nothing)"),
    (["--region-mode", "Encrypted"], "--region-mode must be encrypted|plaintext, got Encrypted"),
    (["--db=p"], "unknown argument: --db=p"),
    (["--db", "p", "--embedder", "mock", "pull"], "unknown argument: pull"),
    (["pull", "e5-large"], "pull needs a build with model download support"),
    (["--reranker", "x", "--bogus"], "--reranker " + SEMANTIC),
    (["--model-dir", "m"], "--model-dir " + SEMANTIC),
    (["--reranker-dir", "r"], "--reranker-dir " + SEMANTIC),
    (["--models-dir", "m"], "--models-dir needs a build with model download support"),
    (["--db", "", "--embedder", "mock"], "--db needs a non-empty path"),
    (["--db", "p", "--embedder", "mock", "--region", "   "], "--region needs a non-empty name"),
    (["--db", "p", "--embedder", "e5"],
     "embedder 'e5' needs a build with semantic embeddings (or model downloads); only the mock "
     "embedder is available"),
])
def test_refused_command_lines_exit_1_with_one_line(args, message):
    assert run(args) == (1, "", f"orvantadb-mcp: {message}\n")


def test_mcp_main_in_process_reports_through_its_exit_code(capfd):
    assert _core.mcp_main([]) == 1
    out = capfd.readouterr()
    assert (out.out, out.err) == ("", "orvantadb-mcp: --db <path> is required\n")


@pytest.mark.parametrize("key, message", [
    (None, "set ORVANTA_KEY to the database passphrase"),
    ("", "ORVANTA_KEY must not be empty"),
])
def test_passphrase_comes_from_orvanta_key(tmp_path, key, message):
    db = tmp_path / "m.odb"
    assert run(["--db", db, "--embedder", "mock"], key=key) == (1, "", f"orvantadb-mcp: {message}\n")
    assert not db.exists()


def test_new_database_is_created_and_the_same_command_reopens_it(tmp_path):
    db = tmp_path / "m.odb"
    args = ["--db", db, "--embedder", " mock ", "--tool-rate-limit", "+60"]
    for _ in range(2):
        assert run(args) == (0, "", warning() + notice(db))
    assert run(["--db", db, "--embedder", "mock"], key="wrong") == (
        1, "", f"orvantadb-mcp: open database {db}: incorrect passphrase or wrong key file\n")


def test_passphrase_of_spaces_is_used_unchanged(tmp_path):
    db = tmp_path / "m.odb"
    args = ["--db", db, "--embedder", "mock", "--tool-rate-limit", "4294967295"]
    assert run(args, key="   ")[0] == 0
    assert run(args, key="   ")[0] == 0
    assert run(args, key=" ")[2].endswith("incorrect passphrase or wrong key file\n")


def test_plaintext_region_with_a_padded_name_is_used_unchanged(tmp_path):
    db = tmp_path / "m.odb"
    args = ["--db", db, "--embedder", "mock", "--region-mode", "plaintext", "--region", " notes "]
    assert run(args) == (0, "", warning() + notice(db, region=" notes ", mode="plaintext"))


def test_plaintext_mode_on_an_encrypted_region_says_which_mode_serves_it(tmp_path):
    db = tmp_path / "m.odb"
    assert run(["--db", db, "--embedder", "mock", "--region", "enc"])[0] == 0
    status, out, err = run(["--db", db, "--embedder", "mock", "--region-mode", "plaintext",
                            "--region", "enc"])
    assert (status, out) == (1, "")
    assert err == ("orvantadb-mcp: inspect region 'enc': the region is encrypted, and "
                   "--region-mode plaintext opens the database without its region keys; start "
                   "the server with --region-mode encrypted to serve it\n")


def test_server_announces_itself_only_on_standard_error(tmp_path):
    child = McpChild(tmp_path / "m.odb")
    try:
        child.initialize()
        status, out, err = child.close()
    finally:
        child.kill()
    assert (status, out) == (0, "")
    assert err == warning() + notice(tmp_path / "m.odb")
