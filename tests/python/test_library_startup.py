"""The libraries under the engine read the environment themselves (getenv)
while they start: the crypto library's configuration, the thread pool's
scheduler, libcurl and the libraries it loads. Python code on another thread
may change the environment whenever it does not hold the GIL, so those reads
must happen with the GIL held. A probe preloaded into a fresh process records
each getenv with whether its thread holds the GIL, through a first connect, a
first index build and a first LLM request."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR
from test_llm_client import provider_server

PROBE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void note(const char* kind, const char* name) {
  int (*gil_check)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "PyGILState_Check");
  int (*initialized)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "Py_IsInitialized");
  if (gil_check == NULL || initialized == NULL || !initialized()) return;
  char line[512];
  int n = snprintf(line, sizeof line, "PROBE %s gil=%d %s\n", kind, gil_check(), name);
  if (n > 0) (void)write(2, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
}

char* getenv(const char* name) {
  static char* (*real)(const char*);
  if (real == NULL) real = (char* (*)(const char*))dlsym(RTLD_NEXT, "getenv");
  note("getenv", name);
  return real(name);
}

char* secure_getenv(const char* name) {
  static char* (*real)(const char*);
  if (real == NULL) real = (char* (*)(const char*))dlsym(RTLD_NEXT, "secure_getenv");
  note("secure_getenv", name);
  return real(name);
}
"""

CHILD = textwrap.dedent("""
    import os, sys
    import orvantadb
    os.write(2, b"IMPORTED\\n")
    db = orvantadb.connect(sys.argv[1], key="k", create=True,
                           options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    mem = db.memory()
    mem.create_region("r", orvantadb.MockEmbedder(16))
    mem.remember_batch("r", [{"kind": "fact", "text": f"atom {i}"} for i in range(2000)])
    mem.persist_ann_index("r")
    client = orvantadb.LLMClient.provider("ollama", "llama3.2")
    print(client.complete({"messages": [{"role": "user", "content": "hi"}]})["content"])
""")

REPLY = {"model": "llama3.2", "choices": [{"index": 0, "finish_reason": "stop",
         "message": {"role": "assistant", "content": "hello"}}],
         "usage": {"prompt_tokens": 3, "completion_tokens": 1}}


@pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler for the probe")
@pytest.mark.skipif(bool(os.environ.get("ORVANTA_SANITIZER")),
                    reason="the sanitizers preload their own runtime first")
def test_no_library_reads_the_environment_without_the_gil_after_import(tmp_path):
    source = tmp_path / "probe.c"
    source.write_text(PROBE)
    probe = tmp_path / "probe.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(probe), str(source), "-ldl"], check=True)
    with provider_server(tmp_path, [{"body": json.dumps(REPLY)}]) as (url, _):
        env = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "python"), LD_PRELOAD=str(probe),
                   OLLAMA_BASE_URL=url + "/v1")
        for name in ("ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "all_proxy", "http_proxy",
                     "https_proxy", "no_proxy"):
            env.pop(name, None)
        child = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "db.odb")], env=env,
                               cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.strip() == "hello"
    after_import = child.stderr.split("IMPORTED\n", 1)[1].splitlines()
    ungated = [line for line in after_import if line.startswith("PROBE ") and " gil=0 " in line]
    assert ungated == []
