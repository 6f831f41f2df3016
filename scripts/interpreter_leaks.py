"""Drops the interpreter's own leaks from a sanitizer run's reports.

    interpreter_leaks.py REPORT_DIR

The Python interpreter does not free everything it allocated when it exits.
The checker's own suppressions match a pattern against every frame of a
stack, and a stack of ours also passes through the interpreter that called
us: a suppression of the interpreter would silence our leaks too. So
Python-hosted processes run with leak checking on, and this filter removes
from their report files each leak whose every frame is the allocator's, the
interpreter's (or a module's it loaded, NumPy's say), the C runtime's that
started the process or a thread, or the C library's when the interpreter
called it; a file left with no report is removed. A
leak with any other frame (ours, or a library's) stays, and so does every
report that is not a leak. The run records allocation stacks through the
unwind tables, so a block the interpreter allocated on our behalf has our
frames above the interpreter's, and stays. One such block is still the
interpreter's: a module we import on first use is kept in its module table
for the life of the process, so a block allocated inside that import
(the interpreter's frames nearest the allocator pass through its import
call) goes whoever asked for the module.
"""
import pathlib
import re
import sys

ALLOCATOR = re.compile(r"\bin __interceptor_\w+ .*libsanitizer/|\bin (operator new|operator delete)\b.*libsanitizer/")
INTERPRETER = re.compile(r"\((/usr/bin/python3(\.\d+)?|/usr/lib/python3(\.\d+)?/[^()]*\.so|"
                         r"/usr/lib/python3/dist-packages/[^()]*\.so)\+0x[0-9a-f]+\)\s*$")
# Where every process and thread begins: the C library's start of `main` and
# of a thread, and the dynamic loader running a library's constructors.
RUNTIME = re.compile(r"\bin (_start|__libc_start_call_main|__libc_start_main(_impl|_alias_2)?|start_thread|"
                     r"clone3?|_dl_init|call_init|_dl_start_user)\b|"
                     r"\((/lib/x86_64-linux-gnu/libc\.so\.6|/lib64/ld-linux-x86-64\.so\.2)\+0x[0-9a-f]+\)\s*$")
# A C library frame named from its debug information: glibc's sources are
# named relative to its own tree ("in __alloc_dir ../sysdeps/.../opendir.c:115"),
# in one of its own top folders. Our frames are named relative to the build
# folder ("../src/common/....h:40"), and only those folders tell them apart.
GLIBC_FOLDERS = ("argp assert bits catgets csu ctype debug dirent dlfcn elf gmon grp gshadow iconv include "
                 "inet intl io libio locale login malloc math misc nptl nptl_db nscd nss posix pwd resolv "
                 "resource rt setjmp shadow signal socket stdio-common stdlib string sunrpc sysdeps sysvipc "
                 "termios time timezone wcsmbs wctype").split()
C_LIBRARY = re.compile(r"\bin \S+ \.\.?/(" + "|".join(map(re.escape, GLIBC_FOLDERS)) +
                       r")/[\w./-]+\.[ch]:\d+\s*$")
# The interpreter's import entry points, as the symbolizer names its exported
# functions.
IMPORT = re.compile(r"\bin (PyImport_Import\w*|PyImport_ImportModule\w*) \(")
FRAME = re.compile(r"^\s+#\d+ ")
LEAK = re.compile(r"^(Direct|Indirect) leak of ")


def called_by_interpreter(frames, i):
    """Whether frames[i], a C library frame, was reached from the
    interpreter: the first frame past the C library's is the interpreter's
    (the interpreter's scandir calls opendir); a call of ours stays ours."""
    for outer in frames[i + 1:]:
        if not C_LIBRARY.search(outer):
            return bool(INTERPRETER.search(outer))
    return False


def interpreters_own(frames, i):
    """Whether frames[i] is a frame of the interpreter's own (or of the
    allocator, the runtime, or the C library when the interpreter called it)."""
    f = frames[i]
    return bool(ALLOCATOR.search(f) or INTERPRETER.search(f) or RUNTIME.search(f) or
                (C_LIBRARY.search(f) and called_by_interpreter(frames, i)))


def inside_an_import(frames):
    """Whether the block was allocated inside an import: between the allocator
    and the first frame that is not the interpreter's, the interpreter's
    import call."""
    for i, f in enumerate(frames):
        if not interpreters_own(frames, i):
            return False
        if IMPORT.search(f):
            return True
    return False


def interpreters(frames):
    return inside_an_import(frames) or (bool(frames) and all(interpreters_own(frames, i)
                                                             for i in range(len(frames))))


def filter_report(text):
    """The report with the interpreter's leaks taken out, and how many were."""
    lines = text.splitlines()
    kept, dropped, i = [], 0, 0
    while i < len(lines):
        if not LEAK.match(lines[i]):
            kept.append(lines[i])
            i += 1
            continue
        j = i + 1
        while j < len(lines) and FRAME.match(lines[j]):
            j += 1
        if interpreters(lines[i + 1:j]):
            dropped += 1
            while j < len(lines) and not lines[j].strip():
                j += 1  # the blank line after the record
        else:
            kept.extend(lines[i:j])
        i = j
    body = "\n".join(kept)
    if dropped and not any(LEAK.match(l) for l in kept) and "ERROR: AddressSanitizer" not in body.replace(
            "ERROR: LeakSanitizer", ""):
        # Only the header and summary of a leak report whose every leak was
        # the interpreter's are left.
        other = [l for l in kept if l.strip() and not l.startswith(("=", "SUMMARY:")) and "LeakSanitizer" not in l]
        if not other:
            return "", dropped
    return body + ("\n" if body else ""), dropped


def main(directory):
    dropped_leaks = removed_files = 0
    for path in sorted(pathlib.Path(directory).iterdir()):
        text = path.read_text(errors="replace")
        if "LeakSanitizer" not in text:
            continue
        filtered, dropped = filter_report(text)
        dropped_leaks += dropped
        if not filtered:
            path.unlink()
            removed_files += 1
        elif dropped:
            path.write_text(filtered)
    print(f"interpreter leaks passed over: {dropped_leaks} (in {removed_files} report files that held nothing else)")


if __name__ == "__main__":
    main(sys.argv[1])
