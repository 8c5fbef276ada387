// The peer of bench_mcp: the official TypeScript SDK client over standard streams, timing
// sequential tools/call round trips of one tool. Prints {"median_us", "p99_us", "calls"}.
// Usage: node mcp_sdk_client.mjs <node> <server script> <calls> <tool> <message>
const sdk = new URL("../tests/node_modules/@modelcontextprotocol/sdk/dist/esm/", import.meta.url);
const { Client } = await import(new URL("client/index.js", sdk));
const { StdioClientTransport } = await import(new URL("client/stdio.js", sdk));

const [nodeProgram, serverScript, callsText, tool, message] = process.argv.slice(2);
const calls = Number(callsText);
const transport = new StdioClientTransport({ command: nodeProgram, args: [serverScript], stderr: "ignore" });
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(transport);
await client.listTools();
for (let i = 0; i < 50; i++) await client.callTool({ name: tool, arguments: { message } });

const times = [];
for (let i = 0; i < calls; i++) {
  const start = process.hrtime.bigint();
  await client.callTool({ name: tool, arguments: { message } });
  times.push(Number(process.hrtime.bigint() - start) / 1000);
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(JSON.stringify({ calls, median_us: at(0.5), p99_us: at(0.99) }));
await client.close();
