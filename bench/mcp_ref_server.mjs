// The reference for bench/mcp_stdio_bench.py: an MCP server over stdio
// written with the official MCP TypeScript SDK (McpServer and
// StdioServerTransport) and nothing else, so its ping rate is the SDK's own.
// It takes the SDK installed for the tests (npm ci --prefix tests/mcp).
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const require = createRequire(new URL("../tests/mcp/package.json", import.meta.url));

async function sdk(path) {
  const module = await import(pathToFileURL(require.resolve(`@modelcontextprotocol/sdk/${path}`)).href);
  return module.default ?? module;
}

const { McpServer } = await sdk("server/mcp.js");
const { StdioServerTransport } = await sdk("server/stdio.js");

const server = new McpServer({ name: "mcp-ref-server", version: "1.0.0" });
await server.connect(new StdioServerTransport());
