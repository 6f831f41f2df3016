"""The sanitizer run's filter of the interpreter's own leaks keeps every leak
with a frame outside the interpreter, and every report that is not a leak."""
import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("interpreter_leaks", ROOT / "scripts" / "interpreter_leaks.py")
interpreter_leaks = importlib.util.module_from_spec(spec)
spec.loader.exec_module(interpreter_leaks)

HEADER = "=================================================================\n==7==ERROR: LeakSanitizer: detected memory leaks\n\n"
MALLOC = "    #0 0x7f00 in __interceptor_malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69\n"
NEW = "    #0 0x7f00 in operator new(unsigned long) ../../../../src/libsanitizer/asan/asan_new_delete.cpp:95\n"
PYTHON = "    #1 0x50046f  (/usr/bin/python3.11+0x50046f)\n"
NAMED_PYTHON = "    #1 0x53a4c1 in _PyCode_New (/usr/bin/python3.11+0x53a4c1)\n"
NUMPY = "    #1 0x7f01  (/usr/lib/python3/dist-packages/numpy/core/_multiarray_umath.cpython-311-x86_64-linux-gnu.so+0x2a9e55)\n"
# Our frames as the run prints them: named relative to its build folder.
OURS = "    #1 0x7f02 in orvanta::Database::open() ../src/core/database_open.cpp:12\n"
OURS_HEADER = "    #1 0x7f02 in orvanta::python::entry<orvanta::python::db_query> ../src/python/entries.h:40\n"
OURS_UNNAMED = "    #1 0x7f02  (/work/build-asan/python/orvantadb/_core.cpython-311-x86_64-linux-gnu.so+0x1234)\n"
LIBRARY = "    #1 0x7f03 in CRYPTO_malloc (/lib/x86_64-linux-gnu/libcrypto.so.3+0x1d1e5)\n"
CALLER = "    #2 0x50046f  (/usr/bin/python3.11+0x50046f)\n"
# The bottom of a stack read from the unwind tables: the C library's start of
# the process or of a thread, named or not.
STARTS = ("    #3 0x7f04 in __libc_start_call_main ../sysdeps/nptl/libc_start_call_main.h:58\n"
          "    #4 0x7f05 in __libc_start_main_impl ../csu/libc-start.c:360\n"
          "    #5 0x4f00 in _start (/usr/bin/python3.11+0x4f00)\n")
# The C library allocating for a call: the interpreter's (os.scandir) or ours.
OPENDIR = ("    #1 0x7f08 in __alloc_dir ../sysdeps/unix/sysv/linux/opendir.c:115\n"
           "    #2 0x7f09 in opendir_tail ../sysdeps/unix/sysv/linux/opendir.c:63\n")
FOR_US = "    #1 0x5a11 in PyBytes_FromStringAndSize (/usr/bin/python3.11+0x5a11)\n"
# A module imported on first use from our code: the interpreter keeps it for
# the life of the process. A block allocated by our code that passes the
# import on the way out is still ours.
IMPORTING = ("    #1 0x5b10 in PyDict_New (/usr/bin/python3.11+0x5b10)\n"
             "    #2 0x5b20 in PyImport_ImportModule (/usr/bin/python3.11+0x5b20)\n")
OURS_IMPORTING = "    #3 0x7f02 in orvanta::python::import_json_function() ../src/python/database/value_conversion.cpp:161\n"
THREAD_START = "    #3 0x7f06  (/lib/x86_64-linux-gnu/libc.so.6+0x89134)\n    #4 0x7f07 in clone3 (/lib/x86_64-linux-gnu/libc.so.6+0x1097dc)\n"


def leak(*frames, kind="Direct"):
    return f"{kind} leak of 64 byte(s) in 1 object(s) allocated from:\n" + "".join(frames) + "\n"


@pytest.mark.parametrize("records, kept", [
    ([leak(MALLOC, PYTHON), leak(MALLOC, NAMED_PYTHON), leak(MALLOC, NUMPY, kind="Indirect")], 0),
    ([leak(MALLOC, PYTHON), leak(NEW, OURS, CALLER)], 1),
    ([leak(MALLOC, OURS_UNNAMED, CALLER)], 1),
    ([leak(MALLOC, LIBRARY, CALLER)], 1),
    ([leak(NEW, OURS, CALLER, kind="Indirect"), leak(MALLOC, PYTHON)], 1),
    # Whole stacks: the interpreter's own blocks go, a block it made for us stays.
    ([leak(MALLOC, NAMED_PYTHON, CALLER, STARTS), leak(MALLOC, PYTHON, THREAD_START)], 0),
    ([leak(MALLOC, FOR_US, OURS_UNNAMED, CALLER, STARTS), leak(MALLOC, PYTHON, STARTS)], 1),
    ([leak(MALLOC, OPENDIR, CALLER, STARTS), leak(MALLOC, OPENDIR, OURS, CALLER), leak(MALLOC, OPENDIR)], 2),
    # A frame of one of our headers, called by the interpreter, is ours, not
    # the C library's.
    ([leak(MALLOC, OURS_HEADER, CALLER, STARTS), leak(NEW, OURS_HEADER, OURS, CALLER)], 2),
    ([leak(MALLOC, IMPORTING, OURS_IMPORTING, CALLER), leak(NEW, OURS, IMPORTING, OURS_IMPORTING)], 1),
])
def test_only_leaks_wholly_inside_the_interpreter_are_dropped(tmp_path, records, kept):
    report = tmp_path / "asan.7"
    report.write_text(HEADER + "".join(records) + "SUMMARY: AddressSanitizer: 64 byte(s) leaked in 1 allocation(s).\n")
    interpreter_leaks.main(tmp_path)
    if kept == 0:
        assert not report.exists()
    else:
        text = report.read_text()
        assert text.count(" leak of ") == kept
        assert PYTHON not in text and NAMED_PYTHON not in text  # the interpreter's record went


def test_a_report_that_is_not_a_leak_stays_whole(tmp_path):
    report = tmp_path / "asan.8"
    text = ("==8==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\n" + MALLOC + OURS + "\n"
            + HEADER + leak(MALLOC, PYTHON))
    report.write_text(text)
    interpreter_leaks.main(tmp_path)
    assert "heap-use-after-free" in report.read_text()
