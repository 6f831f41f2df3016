// The official SDK client on a fresh orvantadb-mcp server, and the two ways a
// memory tool answers: a result the client checked against the tool's output
// schema, or an isError refusal.
import { strict as assert } from "node:assert";
import { dirname, join, resolve } from "node:path";
import { after } from "node:test";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import { sanitizerEnv } from "./sanitizer_env.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ORVANTA_BUILD_DIR ?? resolve(here, "..", "..", "build");
const launcher = join(buildDir, "orvantadb-mcp");
// The SQL shell, for changing a database file between two server runs.
export const shell = join(buildDir, "orvantadb");
export const passphrase = "node memory tools key";

// Every client a test file started. A test that fails before it closes its
// client would leave its server waiting on standard input, and the file's
// process (which waits for its children) would never end: each is closed
// once the file's tests are done, which ends the server within the SDK's
// grace period (then SIGTERM, then SIGKILL).
const started = new Set();
after(() => Promise.all([...started].map((client) => client.close())));

export async function startServer(db, mode, extraArgs = []) {
  const transport = new StdioClientTransport({
    command: launcher,
    args: ["--db", db, "--embedder", "mock", "--region-mode", mode,
           "--tool-rate-limit", "4294967295", ...extraArgs],
    env: { ...sanitizerEnv(), ORVANTA_KEY: passphrase },
    stderr: "pipe",
  });
  // Read as it comes, so that a server never waits on a full pipe.
  const stderr = [];
  transport.stderr.on("data", (chunk) => stderr.push(chunk));
  const client = new Client({ name: "orvantadb-memory-tests", version: "1.0.0" });
  started.add(client);
  // Every transport and protocol error the client saw, such as a response
  // to an id it no longer waits for.
  const errors = [];
  client.onerror = (error) => errors.push(error);
  await client.connect(transport);
  const child = transport._process;
  const exited = new Promise((done) => child.once("exit", (code, signal) => done({ code, signal })));
  // The output validators are cached by listTools.
  const tools = (await client.listTools()).tools;
  return { client, errors, exited, tools, pid: child.pid,
           stderr: () => Buffer.concat(stderr).toString("utf8") };
}

// A successful call: the structured content, after checking that the text
// item holds the same JSON.
export async function ok(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result;
}

export async function refused(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, true, JSON.stringify(result));
  assert.equal(result.structuredContent, undefined);
  assert.equal(result.content.length, 1);
  return result.content[0].text;
}
