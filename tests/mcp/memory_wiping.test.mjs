// Forgotten atoms whose texts and payloads the official SDK client sent leave
// no copy in the server: after the forget and unrelated calls, the server
// process's writable memory is searched for their markers, beside markers of
// atoms kept (which it still holds) and of none ever sent.
import { strict as assert } from "node:assert";
import { randomBytes } from "node:crypto";
import { closeSync, mkdtempSync, openSync, readFileSync, readSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { ok, startServer } from "./memory_client.mjs";
import { slowdown } from "./sanitizer_env.mjs";

const PREFIX = "numbatMARK";
const marker = () => PREFIX + randomBytes(12).toString("hex");
const MARKER = new RegExp(`${PREFIX}[0-9a-f]{24}`, "g");
// Guards against a hung test, not measurements: the whole test, and the
// search of the server's memory, which runs without yielding to the timer.
const TEST_BOUND_MS = 60_000 * slowdown;
const SCAN_BOUND_MS = 30_000 * slowdown;
const PAGE = 4096;
// Larger mappings are a sanitizer's shadow reservations of terabytes, not
// memory the server wrote; even their page maps take minutes to read.
const LARGEST_MAPPING = 64 * 2 ** 30;
const CHUNK = 64 * 2 ** 20;
const OVERLAP = 64;  // a marker's length at most
// Pages per read of /proc/<pid>/pagemap (8 bytes each): 4 GiB of addresses.
const PAGEMAP_BATCH = 2 ** 20;

// A text with the marker in its middle, 20 KB for `big`, with escapes and
// characters of several bytes.
function textWith(token, n, big) {
  const pad = ("\u00e9\n\"\\\u4e16\t" + "w".repeat(60)).repeat(big ? 300 : 2);
  return `note ${n} ${pad} ${token} ${pad}`;
}

// [start, end) of each run of pages of [start, end) the process holds in
// memory or swap (bit 63 or 62 of its page map entry): a page it never
// touched reads as zeros and cannot hold a marker. Under a sanitizer most of
// a process's mappings are shadow it barely touches; reading only what is
// held keeps the search to what the server wrote.
function residentRuns(pagemap, start, end) {
  const runs = [];
  const entries = Buffer.allocUnsafe(Math.min(PAGEMAP_BATCH, (end - start) / PAGE) * 8);
  for (let page = start / PAGE; page < end / PAGE;) {
    const count = Math.min(PAGEMAP_BATCH, end / PAGE - page);
    const got = readSync(pagemap, entries, 0, count * 8, page * 8) / 8;
    if (got === 0) break;
    for (let i = 0; i < got; i++) {
      if ((entries[i * 8 + 7] & 0xc0) === 0) continue;
      const at = (page + i) * PAGE;
      const last = runs.at(-1);
      if (last && last[1] === at) last[1] = at + PAGE;
      else runs.push([at, at + PAGE]);
    }
    page += got;
  }
  return runs;
}

// The markers in every readable, writable mapping of no file (heaps, thread
// arenas, anonymous blocks) of the process, in the pages it holds, read a
// chunk at a time (overlapping by a marker's length). A search that passes
// its bound fails.
function markersIn(pid) {
  const deadline = Date.now() + SCAN_BOUND_MS;
  const found = new Set();
  const chunk = Buffer.alloc(CHUNK + OVERLAP);
  const mem = openSync(`/proc/${pid}/mem`, "r");
  const pagemap = openSync(`/proc/${pid}/pagemap`, "r");
  try {
    for (const line of readFileSync(`/proc/${pid}/maps`, "utf8").split("\n")) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 5 || !fields[1].startsWith("rw")) continue;
      const path = fields[5] ?? "";
      if (path && path !== "[heap]" && path !== "[stack]") continue;
      const [start, end] = fields[0].split("-").map((x) => parseInt(x, 16));
      if (end - start > LARGEST_MAPPING) continue;
      for (const [runStart, runEnd] of residentRuns(pagemap, start, end)) {
        for (let at = runStart; at < runEnd; at += CHUNK) {
          assert.ok(Date.now() < deadline, "the search of the server's memory passed its bound");
          let got;
          try {
            got = readSync(mem, chunk, 0, Math.min(CHUNK + OVERLAP, runEnd - at), at);
          } catch {
            break;  // a guard page, or a mapping gone meanwhile
          }
          for (const m of chunk.subarray(0, got).toString("latin1").matchAll(MARKER)) found.add(m[0]);
        }
      }
    }
  } finally {
    closeSync(pagemap);
    closeSync(mem);
  }
  return found;
}

// Atoms carrying `tokens` stored through mem_remember, one mem_remember_batch
// and mem_update: their ids.
async function storeThroughRequests(c, tokens, tag) {
  const next = (() => { let i = 0; return () => tokens[i++]; })();
  const ids = [];
  for (let n = 0; n < 20; n++) {
    const args = { text: textWith(next(), n, n % 4 === 0), payload: { p: textWith(next(), n, n % 5 === 0) } };
    ids.push((await ok(c, "mem_remember", args)).structuredContent.id);
  }
  const atoms = [];
  for (let n = 0; n < 20; n++)
    atoms.push({ idempotency_key: `${tag}-${n}`, text: textWith(next(), n, n % 4 === 1), payload: { p: next() } });
  for (const r of (await ok(c, "mem_remember_batch", { atoms })).structuredContent.results) ids.push(r.id);
  for (let n = 0; n < 20; n++) {
    const id = (await ok(c, "mem_remember", { text: `updated note ${tag} ${n}` })).structuredContent.id;
    const payload = { p: textWith(next(), n, n % 4 === 2), q: [next()] };
    assert.equal((await ok(c, "mem_update", { id, payload })).structuredContent.changed, true);
    ids.push(id);
  }
  assert.equal(next(), undefined);
  return ids;
}

let dir;
before(() => { dir = mkdtempSync(join(tmpdir(), "orvantadb-mcp-wiping-")); });
after(() => rmSync(dir, { recursive: true, force: true }));

test("forgotten atoms sent by the SDK client leave no copy in the server", { timeout: TEST_BOUND_MS }, async () => {
  const { client: c, pid } = await startServer(join(dir, "w.odb"), "encrypted");
  const count = 120;
  const forgotten = Array.from({ length: count }, marker);
  const kept = Array.from({ length: count }, marker);
  const neverSent = Array.from({ length: 20 }, marker);
  const gone = await storeThroughRequests(c, forgotten, "gone");
  await storeThroughRequests(c, kept, "kept");
  const fetched = JSON.stringify((await ok(c, "mem_get", { ids: gone })).structuredContent);
  assert.ok(fetched.includes(forgotten[0]));
  assert.equal((await ok(c, "mem_forget", { ids: gone })).structuredContent.erasedCount, gone.length);
  for (let n = 0; n < 60; n++) await ok(c, "mem_recall", { query: `kept note ${n}`, k: 3 });

  const found = markersIn(pid);
  assert.deepEqual(forgotten.filter((t) => found.has(t)), []);
  assert.deepEqual(neverSent.filter((t) => found.has(t)), []);
  assert.deepEqual(kept.filter((t) => !found.has(t)), []);
  await c.close();
});
