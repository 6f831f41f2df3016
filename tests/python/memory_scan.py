"""A search of a live process's writable memory for byte patterns, as an
attacker who can read it would make: what it finds are copies the process
still holds."""
import re

PAGE = 4096
# A mapping larger than this is a sanitizer's shadow reservation of
# terabytes, not memory the server wrote: no heap of this test's server comes
# near it, and even its page map takes minutes to read.
LARGEST_MAPPING = 64 << 30
CHUNK = 64 << 20
# Pages per read of /proc/<pid>/pagemap (8 bytes each): 4 GiB of addresses.
PAGEMAP_BATCH = 1 << 20
# The top byte of a pagemap entry: bit 63 (present) and bit 62 (swapped).
IN_MEMORY = bytes(1 if b & 0xC0 else 0 for b in range(256))
RUN = re.compile(rb"\x01+")


def resident_runs(pagemap, start, end):
    """(start, end) of each run of pages of [start, end) the process has in
    memory or swap: a page it never touched reads as zeros and cannot hold a
    token. Under a sanitizer most of a process's mappings are shadow
    reservations that it barely touches; reading only what is resident keeps
    the search to what the server wrote."""
    page = start // PAGE
    last = end // PAGE
    run = None
    while page < last:
        count = min(PAGEMAP_BATCH, last - page)
        pagemap.seek(page * 8)
        entries = pagemap.read(count * 8)
        flags = entries[7::8].translate(IN_MEMORY)
        for m in RUN.finditer(flags):
            a, b = (page + m.start()) * PAGE, (page + m.end()) * PAGE
            if run and run[1] == a:
                run = (run[0], b)
                continue
            if run:
                yield run
            run = (a, b)
        page += count
    if run:
        yield run


def tokens_in(pid, token):
    """The matches of the compiled bytes pattern `token` (at most 64 bytes
    long) found in every readable, writable private mapping of the
    process that maps no file (its heaps, thread arenas and anonymous
    blocks), in the pages it holds, read a chunk at a time (overlapping by a
    token's length)."""
    found = set()
    overlap = 64
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem, \
            open(f"/proc/{pid}/pagemap", "rb", 0) as pagemap:
        for line in maps:
            fields = line.split()
            perms = fields[1]
            path = fields[5] if len(fields) > 5 else ""
            if not perms.startswith("rw") or (path and path not in ("[heap]", "[stack]")):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if end - start > LARGEST_MAPPING:
                continue
            for run_start, run_end in resident_runs(pagemap, start, end):
                at = run_start
                while at < run_end:
                    try:
                        mem.seek(at)
                        chunk = mem.read(min(CHUNK + overlap, run_end - at))
                    except OSError:
                        break  # a guard page or a mapping gone meanwhile
                    found.update(m.group() for m in token.finditer(chunk))
                    at += CHUNK
    return found
