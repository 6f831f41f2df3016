// The README's MCP client example, run as written but for the checkout it
// names: the SDK client starts the server by the absolute path the README
// shows (here this build's), with the passphrase in its environment, lists
// the tools, remembers one atom and recalls it.
import { strict as assert } from "node:assert";
import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { sanitizerEnv } from "./sanitizer_env.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ORVANTA_BUILD_DIR ?? resolve(here, "..", "..", "build");
const readme = readFileSync(resolve(here, "..", "..", "README.md"), "utf8");
// The server's path in the README's example checkout.
const readmeServer = "/home/me/orvantadb/build/orvantadb-mcp";

test("the README's SDK client example runs against the server", async () => {
  const blocks = [...readme.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
  assert.equal(blocks.length, 1);
  // Beside this file, so that the SDK resolves from tests/mcp/node_modules.
  const script = join(here, `.readme-example-${process.pid}.mjs`);
  const work = mkdtempSync(join(tmpdir(), "orvanta-readme-"));
  assert.ok(blocks[0].includes(`"${readmeServer}"`), "the example starts the server by its path");
  // In a sanitizer run the server is handed the run's variables too.
  const serverEnv = "env: { ORVANTA_KEY: process.env.ORVANTA_KEY }";
  assert.equal(blocks[0].split(serverEnv).length, 2, "the example hands the server its passphrase");
  writeFileSync(script, blocks[0].replaceAll(readmeServer, join(resolve(buildDir), "orvantadb-mcp"))
    .replace(serverEnv, `env: { ...${JSON.stringify(sanitizerEnv())}, ORVANTA_KEY: process.env.ORVANTA_KEY }`));
  try {
    const { stdout } = await promisify(execFile)(process.execPath, [script], {
      cwd: work,
      env: { ...process.env, ORVANTA_KEY: "readme example key" },
      timeout: 60_000,
    });
    assert.match(stdout, /'mem_recall'/);
    assert.match(stdout, /'mem_forget'/);
    assert.match(stdout, /the deploy key rotates monthly/);
  } finally {
    rmSync(script, { force: true });
    rmSync(work, { recursive: true, force: true });
  }
});
